/*
 * Runs the splash screen's update check against an HTTP server inside the test process. A typical
 * test calls serve() to set the two answers, places a local description and a cached picture,
 * fixes today's date and calls CheckForUpdate(). It then waits for settled() and looks at the
 * files left and the requests received. The server's handlers run beside the test and read
 * m_description and m_picture through pointers, so cleanup() opens the gates and takes the server
 * down before it deletes them.
 */
#include "common/craftedpictures.h"
#include "common/testhost.h"
#include "common/testserver.h"
#include "common/waitfor.h"
#include "network/networkaccessmanager.h"
#include "splash/hivorasplashscreen.h"
#include "splashimages.h"

#include <kelvara/kernel.h>

#include <QFile>
#include <QImageReader>
#include <QNetworkReply>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>

using Hivora::HivoraSplashScreen;
using Hivora::NetworkAccessManager;
using namespace SplashImages;
using namespace CraftedPictures;

namespace
{

const QByteArray DescriptionRoute = "/images/splash/splashScreen.xml";
const QByteArray PictureRoute = "/images/splash/splashScreen.png";
// Three days after the 05-01-2011 that the tests place as the last check, so the first day on
// which a check is due.
const QDate May4(2011, 5, 4);

// The local file that records the last check. It is compared byte for byte with what the class
// writes, so even a space added here would matter.
QByteArray description(const char *lastCheck)
{
    return QByteArray("<splashscreen><lastcheck>") + lastCheck + "</lastcheck></splashscreen>";
}

// The site's answer; its root element differs from that of the local file.
QByteArray lastModified(const char *date)
{
    return QByteArray("<splash><lastmodified>") + date + "</lastmodified></splash>";
}

// Holds a server handler until the test lets it answer; never longer than a few seconds,
// so a failing test cannot hang the server's shutdown.
class Gate
{
public:
    // Runs in a server thread. The time limit only bounds the wait: the handler goes on to answer
    // whether the gate was opened or not.
    void wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        // The mutex is released while waiting, so open() and hasWaiter() can get in. The condition
        // is tested first, so a gate opened beforehand holds nobody up.
        m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_open; });
    }
    // Polled from the test's thread. The count never goes down, so this stays true after the
    // handler has gone on.
    bool hasWaiter()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_waiting > 0;
    }
    // A gate can't be closed again: later requests to the same route pass straight through.
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    // Guards m_waiting and m_open, which the server's threads and the test share.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_waiting = 0;
    bool m_open = false;
};

// One answer of the server. Tests fill it with braces, as in {200, body, "image/png"}, so the
// order of the first three members has to stay.
struct Route {
    int status = 200;
    QByteArray body;
    // Not owned: the text has to stay alive while requests are being answered.
    const char *type = "application/xml";
    // Created with new by the test and deleted by cleanup(); null answers at once.
    Gate *gate = nullptr;
    // Above 0: the body is made while it is sent, this long, beginning with `body` and
    // padded with spaces up to the closing tag.
    qint64 streamedSize = 0;
    // Sends no length in advance, so the client learns the size only from the bytes that arrive.
    // Without effect unless streamedSize is above 0.
    bool chunked = false;
};

const QByteArray StreamedEnd = "</splash>";
// Piece by piece: a streamed body is never held whole.
const size_t StreamedPiece = size_t(64) * 1024;

// Returns the bytes from offset to offset + length of a document that exists nowhere as a whole,
// and keeps no state between calls. With a body of 47 bytes and a size of 1048576, bytes 0 to 46
// come from the body, 47 to 1048566 are spaces, and the last nine are the closing tag.
QByteArray streamedPiece(const Route &route, qint64 offset, qint64 length)
{
    QByteArray piece(int(length), ' ');
    // Where the closing tag begins, so that the document ends exactly at streamedSize.
    const qint64 endAt = route.streamedSize - StreamedEnd.size();
    for (qint64 i = offset; i < offset + length; ++i) {
        if (i < route.body.size())
            piece[int(i - offset)] = route.body.at(int(i));
        else if (i >= endAt)
            piece[int(i - offset)] = StreamedEnd.at(int(i - endAt));
    }
    return piece;
}

// A missing file reads as empty, so comparing with the expected text covers its existence as well.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// QVERIFY leaves only the function it stands in. Callers therefore ask QTest::currentTestFailed()
// after this and the other helpers, or the test would go on without its file.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Null if the file is missing or can't be decoded; its size then differs from every size the tests
// expect.
QImage readImage(const QString &path)
{
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    return reader.read();
}

} // namespace

// The splash screen keeps its state in files, so the tests steer it by placing files and judge it
// by what is left. Most of the paths come from static functions that follow the kernel's folder
// and version name set in init().
class tst_SplashSchedule : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void dates_data();
    void dates();
    void todayIsTheUtcDate();
    void firstStart();
    void noRequestWhileCached_data();
    void noRequestWhileCached();
    void brokenOnImage();
    void leftoverDownloadRemovedAtStart();
    void checkOutcome_data();
    void checkOutcome();
    void setEnabled();
    void anotherReplyFinishesFirst();
    void managerDeletedWhileWaiting();
    void managerDeletedDuringDownload();
    void saveFileErrors_data();
    void saveFileErrors();
    void fetchedPictureLimits_data();
    void fetchedPictureLimits();
    void cachedPictureLimits_data();
    void cachedPictureLimits();
    void descriptionLimit_data();
    void descriptionLimit();

private:
    // Has to come before CheckForUpdate(), as it also writes the settings that lead the request to
    // the test server.
    void serve(const Route &descriptionRoute, const Route &pictureRoute);
    void placeDescription(const QByteArray &text);
    void placeImage(const QString &path, const QImage &image);
    // True once the splash screen has no reply of the shared manager left.
    bool settled() const;
    int requestsTo(const QByteArray &path) const { return int(m_server->requests(path).size()); }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<TestServer> m_server;
    // The handlers hold pointers to these two fields, not copies, so they must not be reassigned
    // while the server is running.
    Route m_description;
    Route m_picture;
    // The picture cached before a test: not what the site serves.
    const QImage m_cached = filled(QSize(120, 80), qRgb(10, 200, 30));
    // Dark, so it gets white brands, and 600 x 420 once framed, so its size alone tells it from
    // the cached 120 x 80 picture.
    const QImage m_sitePicture = filled(QSize(600, 400), qRgb(20, 20, 20));
    // Bytes of streamed bodies the server has handed to its socket.
    std::atomic<qint64> m_streamed{0};
};

void tst_SplashSchedule::initTestCase()
{
    initTestHost();
}

void tst_SplashSchedule::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    const QString install = m_dir->filePath(QStringLiteral("install"));
    QVERIFY(writeIcons(install));
    HivoraSplashScreen::SetIconsFolder(install + QStringLiteral("/Icons"));
    // The data folder isn't created here, which lets firstStart() see that the class makes its
    // folders itself.
    kelvara::Kernel()->SetSafeWritableDirectory(m_dir->filePath(QStringLiteral("data")));
    // The version name becomes the last part of SplashFolder(), so each version keeps its own
    // cached picture.
    kelvara::Kernel()->SetVersionName(QStringLiteral("4R8"));
    // Clears what the previous row served, for tests that never call serve().
    m_description = Route();
    m_picture = Route();
}

// The order matters: open the gates, close the connections, end the server, then delete the gates.
void tst_SplashSchedule::cleanup()
{
    // A handler still held here would keep the server from ending until its ten seconds are over.
    if (m_description.gate)
        m_description.gate->open();
    if (m_picture.gate)
        m_picture.gate->open();
    // Before the server goes: a connection kept alive would hold up its end for seconds.
    NetworkAccessManager::DestroyInstance();
    m_server.reset();
    // Only now, since a handler might have been inside wait() until the server was gone. Without a
    // gate the pointer is null and delete does nothing.
    delete m_description.gate;
    delete m_picture.gate;
    m_description.gate = m_picture.gate = nullptr;
    HivoraSplashScreen::SetIconsFolder(QString());
    m_dir.reset();
}

// Copies the routes, registers their handlers, starts the server and writes its address into the
// settings. A failure in here doesn't end the calling test, which has to check for it.
void tst_SplashSchedule::serve(const Route &descriptionRoute, const Route &pictureRoute)
{
    m_description = descriptionRoute;
    m_picture = pictureRoute;
    m_server = std::make_unique<TestServer>();
    m_streamed = 0;
    // Makes a handler for one route. It keeps the pointer to the field, so it can be registered
    // for both routes and sees the gate the test opens.
    auto handler = [this](const Route *route) {
        return [this, route](const httplib::Request &, httplib::Response &response) {
            // Waits before anything is set on the response, so the client receives nothing at all
            // while the gate is closed, not even headers.
            if (route->gate)
                route->gate->wait();
            response.status = route->status;
            if (route->streamedSize <= 0) {
                response.set_content(route->body.toStdString(), route->type);
                return;
            }
            // Called after the handler has returned, while the body is being sent. It is therefore
            // copied into the providers and captures no local by reference.
            auto send = [this, route](size_t offset, size_t length, httplib::DataSink &sink) {
                const QByteArray piece = streamedPiece(*route, qint64(offset), qint64(length));
                // A failed write means the client has closed the connection; returning false ends
                // the transfer, which is how a refused description stops early.
                if (!sink.write(piece.constData(), size_t(piece.size())))
                    return false;
                // Counts what the socket took, not what the client read.
                m_streamed += piece.size();
                return true;
            };
            const auto total = size_t(route->streamedSize);
            if (route->chunked) {
                response.set_chunked_content_provider(
                    route->type, [total, send](size_t offset, httplib::DataSink &sink) {
                        // The end has to be announced, because nothing else tells a chunked
                        // transfer that it is complete.
                        if (offset >= total) {
                            sink.done();
                            return true;
                        }
                        return send(offset, std::min(StreamedPiece, total - offset), sink);
                    });
            } else {
                // Here the length is sent in the headers. The provider is called again until all
                // of it is written, so one call may hand over less than it was asked for.
                response.set_content_provider(total, route->type,
                                              [send](size_t offset, size_t length, httplib::DataSink &sink) {
                                                  return send(offset, std::min(StreamedPiece, length), sink);
                                              });
            }
        };
    };
    m_server->server().Get(DescriptionRoute.constData(), handler(&m_description));
    m_server->server().Get(PictureRoute.constData(), handler(&m_picture));
    // For anotherReplyFinishesFirst(): a well formed description with a date far ahead of the
    // others.
    m_server->server().Get("/other", [](const httplib::Request &, httplib::Response &response) {
        response.set_content(lastModified("12-31-2030").toStdString(), "application/xml");
    });
    QVERIFY(m_server->start());

    // Written after start(), when the server's port is known, and before any request of the splash
    // screen.
    QSettings settings;
    settings.beginGroup(QStringLiteral("Hivora"));
    settings.setValue(QStringLiteral("CommunityHost"), m_server->host());
    settings.setValue(QStringLiteral("CommunityScheme"), QStringLiteral("http"));
    settings.setValue(QStringLiteral("CommunityPort"), m_server->port());
}

// Creates the folder first, as init() leaves it missing.
void tst_SplashSchedule::placeDescription(const QByteArray &text)
{
    QVERIFY(QDir().mkpath(HivoraSplashScreen::SplashFolder()));
    writeFile(HivoraSplashScreen::DescriptionPath(), text);
}

// Stores the image as given, without border or brands, so a file put here by a test differs in
// size from one the class composed.
void tst_SplashSchedule::placeImage(const QString &path, const QImage &image)
{
    QVERIFY(QDir().mkpath(HivoraSplashScreen::SplashFolder()));
    QVERIFY(image.save(path, "PNG"));
}

// Replies are children of the manager that made them, so an empty list means they have been
// deleted, not merely finished. Directly after CheckForUpdate() it tells whether a request was
// started.
bool tst_SplashSchedule::settled() const
{
    return NetworkAccessManager::Instance()->findChildren<QNetworkReply *>().isEmpty();
}

// The rows fix three rules: the next check is three days after the last; a check is due on that
// day or later, or if no last check can be read; and a picture is newer if its date is not before
// the next check.
void tst_SplashSchedule::dates_data()
{
    QTest::addColumn<QByteArray>("localDescription"); // null: no file
    QTest::addColumn<QDate>("today");
    QTest::addColumn<QString>("lastCheck");
    QTest::addColumn<QString>("nextCheck");
    QTest::addColumn<bool>("due");
    QTest::addColumn<QString>("modified");
    QTest::addColumn<bool>("newer");

    // So the next check is on 05-04. A picture of 05-02 or 05-03 isn't newer although it is later
    // than the last check; 05-04 itself is.
    const QByteArray may1 = description("05-01-2011");
    QTest::newRow("no local description") << QByteArray() << QDate(2011, 5, 3) << ""
                                          << "" << true << "05-02-2011" << true;
    // The site's date has to be in the form MM-dd-yyyy. One that can't be read is never newer,
    // even with no local date to compare with.
    QTest::newRow("no local description, lastmodified not a date") << QByteArray() << QDate(2011, 5, 3) << ""
                                                                   << "" << true << "2011-05-02" << false;
    QTest::newRow("checked 05-01, today 05-03") << may1 << QDate(2011, 5, 3) << "05-01-2011"
                                                << "05-04-2011" << false << "05-04-2011" << true;
    QTest::newRow("checked 05-01, today 05-04") << may1 << May4 << "05-01-2011"
                                                << "05-04-2011" << true << "05-02-2011" << false;
    QTest::newRow("checked 05-01, modified 05-03") << may1 << May4 << "05-01-2011"
                                                   << "05-04-2011" << true << "05-03-2011" << false;
    QTest::newRow("checked 05-01, modified 05-05") << may1 << May4 << "05-01-2011"
                                                   << "05-04-2011" << true << "05-05-2011" << true;
    QTest::newRow("checked 05-01, modified empty") << may1 << May4 << "05-01-2011"
                                                   << "05-04-2011" << true << "" << false;
    // A local date in another form counts as no date, so the check is due the day after.
    QTest::newRow("lastcheck in another format") << description("2011-05-01") << QDate(2011, 5, 2) << ""
                                                 << "" << true << "05-02-2011" << true;
    QTest::newRow("empty lastcheck") << description("") << QDate(2011, 5, 2) << ""
                                     << "" << true << "05-02-2011" << true;
    QTest::newRow("element names in another letter case")
        << QByteArray("<SplashScreen><LastCheck>05-01-2011</LastCheck></SplashScreen>") << QDate(2011, 5, 3)
        << "05-01-2011"
        << "05-04-2011" << false << "05-04-2011" << true;
    // Compared as dates: as text, 01-02-2012 would come before 12-30-2011.
    QTest::newRow("over the year's end") << description("12-30-2011") << QDate(2012, 1, 1) << "12-30-2011"
                                         << "01-02-2012" << false << "01-02-2012" << true;
    // The closing root tag is missing, yet the date read before the error counts.
    QTest::newRow("not well formed") << QByteArray("<splashscreen><lastcheck>05-01-2011</lastcheck>")
                                     << QDate(2011, 5, 3) << "05-01-2011"
                                     << "05-04-2011" << false << "05-03-2011" << false;
}

void tst_SplashSchedule::dates()
{
    QFETCH(QByteArray, localDescription);
    QFETCH(QDate, today);
    QFETCH(QString, lastCheck);
    QFETCH(QString, nextCheck);
    QFETCH(bool, due);
    QFETCH(QString, modified);
    QFETCH(bool, newer);

    // Null means no file, which isn't the same as a description with an empty date.
    if (!localDescription.isNull())
        placeDescription(localDescription);
    HivoraSplashScreen splash;
    splash.SetToday(today);
    QCOMPARE(splash.Today(), today.toString(QStringLiteral("MM-dd-yyyy")));
    QCOMPARE(splash.LastCheck(), lastCheck);
    QCOMPARE(splash.NextCheck(), nextCheck);
    QCOMPARE(splash.IsCheckDue(), due);
    QCOMPARE(splash.IsNewer(modified), newer);
}

// Uses the real clock, without SetToday(), under two local time zones. At 09:00 UTC the zone
// twelve hours behind still has the day before; at 13:00 UTC the one fourteen hours ahead already
// has the next.
void tst_SplashSchedule::todayIsTheUtcDate()
{
    HivoraSplashScreen splash;
    // Fourteen hours ahead of UTC and twelve behind: at any moment one of them has another date.
    const QByteArray previous = qgetenv("TZ");
    bool localDiffered = false;
    // The signs of these names are reversed: Etc/GMT-14 is fourteen hours ahead of UTC.
    for (const char *zone : {"Etc/GMT-14", "Etc/GMT+12"}) {
        qputenv("TZ", zone);
        // Makes the C library read the changed variable.
        tzset();
        const QDate utc = QDateTime::currentDateTimeUtc().date();
        localDiffered = localDiffered || QDate::currentDate() != utc;
        QCOMPARE(splash.Today(), utc.toString(QStringLiteral("MM-dd-yyyy")));
    }
    // An unset variable is removed again rather than set to an empty value, which would mean
    // something else.
    if (previous.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", previous);
    tzset();
    // Shows that the comparisons above could have failed: in at least one zone the local date was
    // not the UTC date.
    QVERIFY(localDiffered);

    QCOMPARE(HivoraSplashScreen::SplashFolder(), m_dir->filePath(QStringLiteral("data/KelvaraCommunity/splash/4R8")));
    QCOMPARE(HivoraSplashScreen::ImagePath(), HivoraSplashScreen::SplashFolder() + QStringLiteral("/splashScreen.png"));
    QCOMPARE(HivoraSplashScreen::OffImagePath(),
             HivoraSplashScreen::SplashFolder() + QStringLiteral("/splashScreen-off.png"));
    QCOMPARE(HivoraSplashScreen::DescriptionPath(),
             HivoraSplashScreen::SplashFolder() + QStringLiteral("/splashScreen.xml"));
}

void tst_SplashSchedule::firstStart()
{
    serve({200, lastModified("05-04-2011")}, {200, png(m_sitePicture), "image/png"});
    if (QTest::currentTestFailed())
        return;
    // Nothing is cached and no folder exists, as after a new installation.
    QVERIFY(!QFileInfo::exists(HivoraSplashScreen::SplashFolder()));

    HivoraSplashScreen splash;
    splash.SetToday(May4);
    splash.CheckForUpdate();
    WAIT_VERIFY(settled());

    // The date of this check, which here equals the picture's date; checkOutcome() has rows in
    // which they differ.
    QCOMPARE(readFile(HivoraSplashScreen::DescriptionPath()), description("05-04-2011"));
    const QImage composed = readImage(HivoraSplashScreen::ImagePath());
    QCOMPARE(composed.size(), QSize(600, 420));
    QCOMPARE(composed.pixel(0, 0), BorderLeft);
    // Below the border and away from both brands, so this is the site's picture itself.
    QCOMPARE(composed.pixel(300, 300), m_sitePicture.pixel(0, 0));
    QCOMPARE(composed.pixel(20, 35), ProductWhite);
    QVERIFY(!QFile::exists(HivoraSplashScreen::OffImagePath()));
    // The download goes to a file of its own, which must be gone once the picture is composed.
    QVERIFY(!QFile::exists(HivoraSplashScreen::DownloadPath()));

    QCOMPARE(requestsTo(DescriptionRoute), 1);
    QCOMPARE(requestsTo(PictureRoute), 1);
    // Only the picture bypasses the cache.
    QCOMPARE(m_server->requests(PictureRoute).first().header("Cache-Control"), QByteArray("no-cache"));
    QVERIFY(m_server->requests(DescriptionRoute).first().header("Cache-Control").isEmpty());

    // The next start within 3 days asks nothing.
    HivoraSplashScreen again;
    // Two days after the check just recorded; the next one would be due on 05-07.
    again.SetToday(QDate(2011, 5, 6));
    again.CheckForUpdate();
    QVERIFY(settled());
}

void tst_SplashSchedule::noRequestWhileCached_data()
{
    QTest::addColumn<bool>("off");
    QTest::newRow("on image cached") << false;
    QTest::newRow("splash switched off, off image cached") << true;
}

// Checks twice: a day early, when nothing may happen, and on the due day, when the description is
// fetched but its date of 05-03 is too old to bring a picture.
void tst_SplashSchedule::noRequestWhileCached()
{
    QFETCH(bool, off);
    serve({200, lastModified("05-03-2011")}, {200, png(m_sitePicture), "image/png"});
    if (QTest::currentTestFailed())
        return;
    placeDescription(description("05-01-2011"));
    if (QTest::currentTestFailed())
        return;
    const QString cached = off ? HivoraSplashScreen::OffImagePath() : HivoraSplashScreen::ImagePath();
    placeImage(cached, m_cached);
    if (QTest::currentTestFailed())
        return;
    // Compared as bytes, so even writing the same picture anew could be noticed.
    const QByteArray before = readFile(cached);

    HivoraSplashScreen splash;
    splash.SetToday(QDate(2011, 5, 3));
    splash.CheckForUpdate();
    // A request would have created its reply at once.
    QVERIFY(settled());
    QCOMPARE(readFile(cached), before);
    QCOMPARE(readFile(HivoraSplashScreen::DescriptionPath()), description("05-01-2011"));
    QCOMPARE(QFile::exists(HivoraSplashScreen::ImagePath()), !off);
    QCOMPARE(QFile::exists(HivoraSplashScreen::OffImagePath()), off);

    // On 05-04 the check is due.
    HivoraSplashScreen due;
    due.SetToday(May4);
    due.CheckForUpdate();
    // Keeps the first half honest: a started request does show up in settled() at once.
    QVERIFY(!settled());
    WAIT_VERIFY(settled());
    // One request after two checks, so the first check sent none.
    QCOMPARE(requestsTo(DescriptionRoute), 1);
    QCOMPARE(requestsTo(PictureRoute), 0);
    QCOMPARE(readFile(cached), before);
    // The date moves on although no new picture came, which puts the next check on 05-07.
    QCOMPARE(readFile(HivoraSplashScreen::DescriptionPath()), description("05-04-2011"));
}

void tst_SplashSchedule::brokenOnImage()
{
    serve({200, lastModified("05-02-2011")}, {200, png(m_sitePicture), "image/png"});
    if (QTest::currentTestFailed())
        return;
    placeDescription(description("05-01-2011"));
    if (QTest::currentTestFailed())
        return;
    // The file exists but can't be decoded, and so doesn't count as cached.
    writeFile(HivoraSplashScreen::ImagePath(), "not a picture");
    if (QTest::currentTestFailed())
        return;
    // This one can be decoded, yet it goes along with the broken one.
    placeImage(HivoraSplashScreen::OffImagePath(), m_cached);
    if (QTest::currentTestFailed())
        return;

    HivoraSplashScreen splash;
    // By its date the check isn't due until 05-04; the missing valid picture alone makes it ask.
    splash.SetToday(QDate(2011, 5, 3));
    splash.CheckForUpdate();
    // Both files are gone before any answer has arrived: the event loop hasn't run yet.
    QVERIFY(!QFile::exists(HivoraSplashScreen::ImagePath()));
    QVERIFY(!QFile::exists(HivoraSplashScreen::OffImagePath()));
    QVERIFY(!settled());

    // Not newer, but nothing valid is cached: the picture comes again.
    WAIT_VERIFY(settled());
    QCOMPARE(requestsTo(DescriptionRoute), 1);
    QCOMPARE(requestsTo(PictureRoute), 1);
    QCOMPARE(readImage(HivoraSplashScreen::ImagePath()).size(), QSize(600, 420));
}

void tst_SplashSchedule::leftoverDownloadRemovedAtStart()
{
    serve({200, lastModified("05-02-2011")}, {200, png(m_sitePicture), "image/png"});
    if (QTest::currentTestFailed())
        return;
    placeDescription(description("05-01-2011"));
    if (QTest::currentTestFailed())
        return;
    placeImage(HivoraSplashScreen::ImagePath(), m_cached);
    if (QTest::currentTestFailed())
        return;
    writeFile(HivoraSplashScreen::DownloadPath(), QByteArray("\x89PNG partial", 12));
    if (QTest::currentTestFailed())
        return;

    HivoraSplashScreen splash;
    // One day after the last check and with a valid picture cached, so no request is made. The
    // leftover file is therefore removed by the start itself, not at the end of a new download.
    splash.SetToday(QDate(2011, 5, 2));
    splash.CheckForUpdate();
    QVERIFY(settled());
    QVERIFY(!QFile::exists(HivoraSplashScreen::DownloadPath()));
    QCOMPARE(readImage(HivoraSplashScreen::ImagePath()).size(), m_cached.size());
}

// In each row the last check was on 05-01 and today is 05-04, so a check is due. The rows vary
// what the site answers and what is cached.
void tst_SplashSchedule::checkOutcome_data()
{
    QTest::addColumn<int>("descriptionStatus"); // 0: the site cannot be reached
    QTest::addColumn<QByteArray>("descriptionBody");
    QTest::addColumn<int>("pictureStatus");
    QTest::addColumn<bool>("pictureIsImage");
    QTest::addColumn<QString>("cached"); // "", "on" or "off"
    QTest::addColumn<int>("pictureRequests");
    QTest::addColumn<QString>("result");   // "": no picture; "cached" or "site"
    QTest::addColumn<QString>("resultAt"); // "on" or "off"

    const QByteArray newer = lastModified("05-04-2011");
    QTest::newRow("newer picture replaces the cached one") << 200 << newer << 200 << true << "on" << 1 << "site"
                                                           << "on";
    QTest::newRow("LastModified in another letter case")
        << 200 << QByteArray("<Splash><LastModified>05-05-2011</LastModified></Splash>") << 200 << true << "on" << 1
        << "site"
        << "on";
    QTest::newRow("not newer keeps the cached one")
        << 200 << lastModified("05-02-2011") << 200 << true << "on" << 0 << "cached"
        << "on";
    // Without a date the picture isn't newer, so only an empty cache brings it, as the next row
    // shows.
    QTest::newRow("no lastmodified, picture cached")
        << 200 << QByteArray("<splash/>") << 200 << true << "on" << 0 << "cached"
        << "on";
    QTest::newRow("no lastmodified, nothing cached")
        << 200 << QByteArray("<splash/>") << 200 << true << "" << 1 << "site"
        << "on";
    // Today is 05-04, which is also the date of the next check, so the picture counts as newer.
    QTest::newRow("empty answer counts as modified today") << 200 << QByteArray() << 200 << true << "on" << 1 << "site"
                                                           << "on";
    // The body carries a newer date, but with status 404 it must not be used.
    QTest::newRow("description missing on the site, picture cached")
        << 404 << newer << 200 << true << "on" << 0 << "cached"
        << "on";
    QTest::newRow("description missing on the site, nothing cached") << 404 << newer << 200 << true << "" << 1 << "site"
                                                                     << "on";
    // If the site can't be reached the cached picture stays, and the check still counts as done.
    QTest::newRow("offline, picture cached") << 0 << newer << 200 << true << "on" << 0 << "cached"
                                             << "on";
    QTest::newRow("offline, nothing cached") << 0 << newer << 200 << true << "" << 0 << ""
                                             << "";
    QTest::newRow("picture missing on the site, nothing cached") << 200 << newer << 404 << true << "" << 1 << ""
                                                                 << "";
    // The picture is requested and fails. The cached one must survive, so it can't be removed
    // before its replacement is complete.
    QTest::newRow("picture missing on the site, picture cached") << 200 << newer << 404 << true << "on" << 1 << "cached"
                                                                 << "on";
    QTest::newRow("picture is not an image, nothing cached") << 200 << newer << 200 << false << "" << 1 << ""
                                                             << "";
    QTest::newRow("picture is not an image, picture cached") << 200 << newer << 200 << false << "on" << 1 << "cached"
                                                             << "on";
    // The new picture takes the place of the off image, so an update doesn't switch the splash
    // screen on again.
    QTest::newRow("new picture while switched off stays off") << 200 << newer << 200 << true << "off" << 1 << "site"
                                                              << "off";
}

void tst_SplashSchedule::checkOutcome()
{
    QFETCH(int, descriptionStatus);
    QFETCH(QByteArray, descriptionBody);
    QFETCH(int, pictureStatus);
    QFETCH(bool, pictureIsImage);
    QFETCH(QString, cached);
    QFETCH(int, pictureRequests);
    QFETCH(QString, result);
    QFETCH(QString, resultAt);

    const QByteArray picture =
        pictureIsImage ? png(m_sitePicture) : QByteArray("<html><body>Maintenance</body></html>");
    // 0 is no HTTP status but this table's sign for an unreachable site, so the server is started
    // with 200 and stopped below.
    serve({descriptionStatus ? descriptionStatus : 200, descriptionBody},
          {pictureStatus, picture, pictureIsImage ? "image/png" : "text/html"});
    if (descriptionStatus == 0) {
        // Nothing listens on a port the server just gave up.
        m_server->stop();
        m_server->clearRequests();
    }
    placeDescription(description("05-01-2011"));
    if (QTest::currentTestFailed())
        return;
    if (!cached.isEmpty())
        placeImage(cached == QLatin1String("on") ? HivoraSplashScreen::ImagePath() : HivoraSplashScreen::OffImagePath(),
                   m_cached);

    HivoraSplashScreen splash;
    splash.SetToday(May4);
    splash.CheckForUpdate();
    WAIT_VERIFY_WITH_TIMEOUT(settled(), 10000);

    QCOMPARE(requestsTo(DescriptionRoute), descriptionStatus ? 1 : 0);
    QCOMPARE(requestsTo(PictureRoute), pictureRequests);
    // The same in every row, with or without an answer: a failed check isn't repeated at the next
    // start as long as a valid picture is cached.
    QCOMPARE(readFile(HivoraSplashScreen::DescriptionPath()), description("05-04-2011"));
    QVERIFY(!QFile::exists(HivoraSplashScreen::DownloadPath()));

    const bool on = QFile::exists(HivoraSplashScreen::ImagePath());
    const bool off = QFile::exists(HivoraSplashScreen::OffImagePath());
    // The file's name is what says on or off, so both at once would be a contradiction.
    QVERIFY(!(on && off));
    if (result.isEmpty()) {
        QVERIFY(!on && !off);
        return;
    }
    QCOMPARE(on, resultAt == QLatin1String("on"));
    QCOMPARE(off, resultAt == QLatin1String("off"));
    const QImage image = readImage(on ? HivoraSplashScreen::ImagePath() : HivoraSplashScreen::OffImagePath());
    if (result == QLatin1String("cached")) {
        QCOMPARE(image.size(), m_cached.size());
    } else {
        QCOMPARE(image.size(), QSize(600, 420));
        QCOMPARE(image.pixel(300, 300), m_sitePicture.pixel(0, 0));
    }
}

// Switching renames the cached picture between its on and off names; no server is needed, as
// nothing is fetched.
void tst_SplashSchedule::setEnabled()
{
    HivoraSplashScreen splash;
    const QString on = HivoraSplashScreen::ImagePath();
    const QString off = HivoraSplashScreen::OffImagePath();

    placeImage(on, m_cached);
    if (QTest::currentTestFailed())
        return;
    splash.SetEnabled(false);
    QVERIFY(!QFile::exists(on));
    QVERIFY(QFile::exists(off));
    // Repeating the call must not lose the picture: there is no on image left to rename.
    splash.SetEnabled(false);
    QVERIFY(QFile::exists(off));
    splash.SetEnabled(true);
    QVERIFY(QFile::exists(on));
    QVERIFY(!QFile::exists(off));
    QCOMPARE(readImage(on).size(), m_cached.size());

    // Both placed by hand: no rename replaces the other.
    placeImage(off, m_sitePicture);
    if (QTest::currentTestFailed())
        return;
    // With both files present neither may be overwritten; their different sizes show that each
    // stayed where it was.
    splash.SetEnabled(false);
    QCOMPARE(readImage(on).size(), m_cached.size());
    QCOMPARE(readImage(off).size(), m_sitePicture.size());
    // Leaves the off image alone for the next step.
    QVERIFY(QFile::remove(on));

    // A broken off image takes both with it.
    writeFile(off, "broken");
    if (QTest::currentTestFailed())
        return;
    // The image is checked before it is renamed, so broken content never appears under the on
    // name.
    splash.SetEnabled(true);
    QVERIFY(!QFile::exists(on));
    QVERIFY(!QFile::exists(off));

    // Nothing cached: nothing happens.
    splash.SetEnabled(true);
    splash.SetEnabled(false);
    QVERIFY(!QFile::exists(on));
    QVERIFY(!QFile::exists(off));
}

// The manager is shared with the rest of the program, so the splash screen has to tell its own
// reply from others that finish in the meantime.
void tst_SplashSchedule::anotherReplyFinishesFirst()
{
    Route held{200, lastModified("05-02-2011")};
    // serve() copies the pointer into m_description, through which the test opens the gate and
    // cleanup() deletes it.
    held.gate = new Gate;
    serve(held, {200, png(m_sitePicture), "image/png"});
    if (QTest::currentTestFailed())
        return;
    placeDescription(description("05-01-2011"));
    if (QTest::currentTestFailed())
        return;
    placeImage(HivoraSplashScreen::ImagePath(), m_cached);
    if (QTest::currentTestFailed())
        return;

    HivoraSplashScreen splash;
    splash.SetToday(May4);
    splash.CheckForUpdate();
    // From here on the description is certainly under way and can't be answered before the gate
    // opens.
    WAIT_VERIFY(m_description.gate->hasWaiter());

    // A page of the window finishes while the description is held; its body would count
    // as a newer picture if it were taken for the description.
    QNetworkReply *other =
        NetworkAccessManager::Instance()->get(QNetworkRequest(m_server->url(QStringLiteral("/other"))));
    QSignalSpy otherFinished(other, &QNetworkReply::finished);
    WAIT_COMPARE(otherFinished.count(), 1);
    QCOMPARE(other->readAll(), lastModified("12-31-2030"));
    // Its owner is the test; left alive it would keep settled() false.
    delete other;
    // Still the old date: the foreign reply wasn't taken for the end of the check.
    QCOMPARE(readFile(HivoraSplashScreen::DescriptionPath()), description("05-01-2011"));

    m_description.gate->open();
    WAIT_VERIFY(settled());
    // The held answer says 05-02, which isn't newer, whereas the foreign 12-31-2030 would have
    // fetched the picture.
    QCOMPARE(requestsTo(PictureRoute), 0);
    QCOMPARE(readImage(HivoraSplashScreen::ImagePath()).size(), m_cached.size());
    QCOMPARE(readFile(HivoraSplashScreen::DescriptionPath()), description("05-04-2011"));
}

// The manager deletes its replies with it, so the splash screen is left with a request that will
// never finish. None of its functions, nor its destructor, may touch the old objects.
void tst_SplashSchedule::managerDeletedWhileWaiting()
{
    Route held{200, lastModified("05-04-2011")};
    held.gate = new Gate;
    serve(held, {200, png(m_sitePicture), "image/png"});
    if (QTest::currentTestFailed())
        return;

    // On the heap, so that the test can destroy it at a chosen moment after the manager.
    auto splash = std::make_unique<HivoraSplashScreen>();
    splash->SetToday(May4);
    splash->CheckForUpdate();
    WAIT_VERIFY(m_description.gate->hasWaiter());

    // The browser window's destructor does this.
    NetworkAccessManager::DestroyInstance();
    m_description.gate->open();
    WAIT_COMPARE(requestsTo(DescriptionRoute), 1);
    // Gives events still queued for the deleted reply a chance to run while the splash screen
    // exists.
    QCoreApplication::processEvents();

    // Neither the check nor a download reach the new manager through a stale pointer.
    splash->CheckForUpdate();
    splash->FetchImage();
    splash->SetEnabled(false);
    // Instance() makes a new manager here, and it has no reply from the three calls above.
    QVERIFY(settled());
    splash.reset();
    // The check was never completed, so no date was recorded.
    QVERIFY(!QFile::exists(HivoraSplashScreen::DescriptionPath()));
    QCOMPARE(requestsTo(PictureRoute), 0);
}

void tst_SplashSchedule::managerDeletedDuringDownload()
{
    // The other way round from the test before: the description is answered at once and the
    // picture is held.
    Route held{200, png(m_sitePicture), "image/png"};
    held.gate = new Gate;
    serve({200, lastModified("05-04-2011")}, held);
    if (QTest::currentTestFailed())
        return;
    placeDescription(description("05-01-2011"));
    if (QTest::currentTestFailed())
        return;
    placeImage(HivoraSplashScreen::ImagePath(), m_cached);
    if (QTest::currentTestFailed())
        return;

    auto splash = std::make_unique<HivoraSplashScreen>();
    splash->SetToday(May4);
    splash->CheckForUpdate();
    WAIT_VERIFY(m_picture.gate->hasWaiter());
    // The date is written as soon as the description is handled, before the picture has arrived.
    QCOMPARE(readFile(HivoraSplashScreen::DescriptionPath()), description("05-04-2011"));

    NetworkAccessManager::DestroyInstance();
    m_picture.gate->open();
    splash.reset();
    // An aborted download leaves no partial file, and the cached picture is as it was.
    QVERIFY(!QFile::exists(HivoraSplashScreen::DownloadPath()));
    QCOMPARE(readImage(HivoraSplashScreen::ImagePath()).size(), m_cached.size());
}

void tst_SplashSchedule::saveFileErrors_data()
{
    QTest::addColumn<bool>("diskFull");
    QTest::addColumn<QString>("message");
    QTest::newRow("save file cannot be opened") << false << "Error opening save file: ";
    QTest::newRow("disk full") << true << "Error saving: ";
}

// Puts an obstacle where the download is to be stored, and expects a status message with the
// cached picture untouched.
void tst_SplashSchedule::saveFileErrors()
{
    QFETCH(bool, diskFull);
    QFETCH(QString, message);
    // A Linux device that opens normally but fails every write for lack of space.
    if (diskFull && !QFileInfo::exists(QStringLiteral("/dev/full")))
        QSKIP("no /dev/full here");

    serve({200, lastModified("05-04-2011")}, {200, png(m_sitePicture), "image/png"});
    if (QTest::currentTestFailed())
        return;
    placeDescription(description("05-01-2011"));
    if (QTest::currentTestFailed())
        return;
    placeImage(HivoraSplashScreen::ImagePath(), m_cached);
    if (QTest::currentTestFailed())
        return;

    // Set up before the check, so that the first message is caught.
    QSignalSpy status(kelvara::Kernel(), &kelvara::HostKernel::statusChanged);
    HivoraSplashScreen splash;
    splash.SetToday(May4);
    // The obstacle has to come after this call, which clears away a leftover download, and before
    // the event loop runs and delivers data.
    splash.CheckForUpdate();
    // In the download's way before its first data can arrive.
    if (diskFull)
        QVERIFY(QFile::link(QStringLiteral("/dev/full"), HivoraSplashScreen::DownloadPath()));
    else
        QVERIFY(QDir().mkpath(HivoraSplashScreen::DownloadPath()));
    WAIT_VERIFY(settled());

    QVERIFY(!status.isEmpty());
    QCOMPARE(status.first().at(0).toInt(), 2);
    QVERIFY2(status.first().at(1).toString().startsWith(message), qPrintable(status.first().at(1).toString()));
    QCOMPARE(readImage(HivoraSplashScreen::ImagePath()).size(), m_cached.size());
    QVERIFY(!QFile::exists(HivoraSplashScreen::OffImagePath()));
    // Asks for the link itself: exists() would follow it and report on /dev/full.
    if (diskFull)
        QVERIFY(!QFileInfo(HivoraSplashScreen::DownloadPath()).isSymLink());
}

// A side may measure up to 8192 pixels, counted after framing. The big sizes are only declared in
// headers, so the refusals cost no memory.
void tst_SplashSchedule::fetchedPictureLimits_data()
{
    QTest::addColumn<QByteArray>("picture");
    QTest::addColumn<bool>("cachedBefore");
    QTest::addColumn<QSize>("composed"); // empty: refused

    const int border = BorderSize.height();
    // A default QSize is invalid and so counts as empty, which the test takes as refused.
    const QSize refused;
    QTest::newRow("PNG declaring 30000x30000, nothing cached") << pngHeader(30000, 30000) << false << refused;
    QTest::newRow("PNG declaring 30000x30000, a picture cached") << pngHeader(30000, 30000) << true << refused;
    // 23000 * 23100 pixels of 4 bytes are 2125200000 bytes, still below 2^31, so this size doesn't
    // overflow a signed 32-bit number and has to be refused by the limit itself.
    QTest::newRow("PNG declaring 23000x23100") << pngHeader(23000, 23100) << true << refused;
    QTest::newRow("JPEG declaring 30000x30000") << jpegHeader(30000, 30000) << true << refused;
    // Just the eight bytes of the signature: no size can be read, which has to count as refused.
    QTest::newRow("PNG without its header") << QByteArray("\x89PNG\r\n\x1a\n", 8) << true << refused;
    // Narrow pictures: the sides' bounds without hundreds of megabytes to compose.
    QTest::newRow("8192 wide") << monoPng(8192, 16) << false << QSize(8192, 16 + border);
    QTest::newRow("8193 wide") << monoPng(8193, 16) << true << refused;
    // The framed picture is what the cache checks at every start: it must fit as well.
    QTest::newRow("8192 high once framed") << monoPng(16, 8192 - border) << false << QSize(16, 8192);
    // 8193 - 20 = 8173 rows would pass on their own; the border makes them 8193.
    QTest::newRow("8193 high once framed") << monoPng(16, 8193 - border) << true << refused;
}

// A picture over the limits is never decoded, composed or cached; the cached one stays.
void tst_SplashSchedule::fetchedPictureLimits()
{
    QFETCH(QByteArray, picture);
    QFETCH(bool, cachedBefore);
    QFETCH(QSize, composed);

    serve({200, lastModified("05-04-2011")}, {200, picture, "image/png"});
    if (QTest::currentTestFailed())
        return;
    placeDescription(description("05-01-2011"));
    if (cachedBefore)
        placeImage(HivoraSplashScreen::ImagePath(), m_cached);
    // One test covers both helpers, as a failure in either stays recorded.
    if (QTest::currentTestFailed())
        return;

    HivoraSplashScreen splash;
    splash.SetToday(May4);
    splash.CheckForUpdate();
    WAIT_VERIFY_WITH_TIMEOUT(settled(), 30000);
    // The picture was fetched in every row, so a refusal comes from its content.
    QCOMPARE(requestsTo(PictureRoute), 1);
    QVERIFY(!QFile::exists(HivoraSplashScreen::DownloadPath()));
    QVERIFY(!QFile::exists(HivoraSplashScreen::OffImagePath()));
    if (composed.isEmpty()) {
        QCOMPARE(QFile::exists(HivoraSplashScreen::ImagePath()), cachedBefore);
        if (cachedBefore)
            QCOMPARE(readImage(HivoraSplashScreen::ImagePath()).size(), m_cached.size());
        return;
    }
    // size() is asked of the reader, so the big picture isn't decoded again.
    QImageReader reader(HivoraSplashScreen::ImagePath());
    QCOMPARE(reader.size(), composed);
    // What was cached passes the check of the next start.
    QVERIFY(splash.ImageValid());
}

void tst_SplashSchedule::cachedPictureLimits_data()
{
    QTest::addColumn<QByteArray>("picture");
    QTest::addColumn<bool>("off");
    QTest::addColumn<bool>("valid");

    QTest::newRow("PNG declaring 30000x30000") << pngHeader(30000, 30000) << false << false;
    QTest::newRow("PNG declaring 30000x30000, switched off") << pngHeader(30000, 30000) << true << false;
    QTest::newRow("PNG declaring 23000x23100") << pngHeader(23000, 23100) << false << false;
    QTest::newRow("JPEG declaring 30000x30000") << jpegHeader(30000, 30000) << false << false;
    // 67108864 pixels with one bit each: small as a file, and exactly on the limit, which is still
    // allowed.
    QTest::newRow("8192x8192, 64 Mpixel exactly") << monoPng(8192, 8192) << false << true;
    // The decoder allocates what a chunk declares before reading it, and inflates text in full.
    QTest::newRow("PNG with a text chunk declaring 1 GiB")
        << pngWithChunk("tEXt", QByteArray("Comment\0x", 9), 1u << 30) << false << false;
    // qCompress() puts four bytes of length before the zlib stream, and mid(4) removes them. The
    // stream holds 8 MiB of one letter and so is short; the 64 KiB of letters behind it bring the
    // chunk over that size.
    QTest::newRow("PNG with 64 KiB of compressed text")
        << pngWithChunk("zTXt", QByteArray("Comment\0\0", 9) + qCompress(QByteArray(8 << 20, 'a')).mid(4) +
                                    QByteArray(64 * 1024, 'a'))
        << false << false;
    // Seven letters, a zero byte and nine letters make 17. The length is given because the text
    // would otherwise end at the zero byte. A harmless text chunk must not make a picture invalid.
    QTest::newRow("PNG with a short text chunk")
        << pngWithChunk("tEXt", QByteArray("Comment\0made here", 17)) << false << true;
    QTest::newRow("8193x8192") << monoPng(8193, 8192) << false << false;
    QTest::newRow("8192x8193, switched off") << monoPng(8192, 8193) << true << false;
}

// The start's validity check: a cached picture over the limits goes, undecoded, with the
// other image, so the next check fetches a new one.
void tst_SplashSchedule::cachedPictureLimits()
{
    QFETCH(QByteArray, picture);
    QFETCH(bool, off);
    QFETCH(bool, valid);

    QVERIFY(QDir().mkpath(HivoraSplashScreen::SplashFolder()));
    // The picture under test goes where the row says, and a good one takes the other place.
    const QString path = off ? HivoraSplashScreen::OffImagePath() : HivoraSplashScreen::ImagePath();
    const QString other = off ? HivoraSplashScreen::ImagePath() : HivoraSplashScreen::OffImagePath();
    writeFile(path, picture);
    placeImage(other, m_cached);
    if (QTest::currentTestFailed())
        return;

    HivoraSplashScreen splash;
    // Asks for one of the two images only, yet its answer decides what happens to both files.
    QCOMPARE(off ? splash.OffImageValid() : splash.ImageValid(), valid);
    QCOMPARE(QFile::exists(path), valid);
    QCOMPARE(QFile::exists(other), valid);
}

// Sizes on both sides of the limit, with the length declared or not, because the two are noticed
// at different moments: from the headers or while receiving.
void tst_SplashSchedule::descriptionLimit_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("chunked");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<bool>("accepted");

    const qint64 limit = qint64(1) << 20;
    // Far more than connection buffers hold, so the count of bytes sent shows whether the transfer
    // was broken off.
    const qint64 huge = qint64(256) << 20;
    const QByteArray xml = "application/xml";
    // Not compressed by the test server: the bytes it sends are the bytes that count.
    const QByteArray plain = "application/octet-stream";
    QTest::newRow("1 MiB exactly, declared") << limit << false << plain << true;
    QTest::newRow("1 MiB exactly, chunked") << limit << true << plain << true;
    // 1048577 bytes: the limit itself is still accepted, one more is not.
    QTest::newRow("1 MiB and a byte, declared") << limit + 1 << false << plain << false;
    QTest::newRow("1 MiB and a byte, chunked") << limit + 1 << true << plain << false;
    QTest::newRow("256 MiB, declared") << huge << false << plain << false;
    QTest::newRow("256 MiB, chunked") << huge << true << plain << false;
    // Qt inflates what it receives: the limit holds for what comes out.
    QTest::newRow("256 MiB once inflated, compressed") << huge << true << xml << false;
}

// A description over 1 MiB is cut off as soon as it shows (its declared length, or the
// bytes received), and counts as no answer: a newer date inside it fetches nothing.
void tst_SplashSchedule::descriptionLimit()
{
    QFETCH(qint64, size);
    QFETCH(bool, chunked);
    QFETCH(QByteArray, type);
    QFETCH(bool, accepted);

    // 05-05 is after the next check on 05-04, so the picture is fetched exactly if this text is
    // accepted. The root element is closed by the streaming code at the very end.
    Route streamed{200, "<splash><lastmodified>05-05-2011</lastmodified>"};
    streamed.type = type.constData();
    streamed.streamedSize = size;
    streamed.chunked = chunked;
    serve(streamed, {200, png(m_sitePicture), "image/png"});
    if (QTest::currentTestFailed())
        return;
    placeDescription(description("05-01-2011"));
    placeImage(HivoraSplashScreen::ImagePath(), m_cached);
    if (QTest::currentTestFailed())
        return;

    HivoraSplashScreen splash;
    splash.SetToday(May4);
    splash.CheckForUpdate();
    // Longer than the usual wait, as up to 256 MiB may have to be made and inflated.
    WAIT_VERIFY_WITH_TIMEOUT(settled(), 30000);
    QCOMPARE(requestsTo(DescriptionRoute), 1);
    QCOMPARE(requestsTo(PictureRoute), accepted ? 1 : 0);
    // 600 x 420 if the site's picture was fetched and framed, 120 x 80 if the cached one stayed.
    QCOMPARE(readImage(HivoraSplashScreen::ImagePath()).size(), accepted ? QSize(600, 420) : m_cached.size());
    // Also recorded when the description was cut off, so an oversized answer isn't asked for again
    // at the next start.
    QCOMPARE(readFile(HivoraSplashScreen::DescriptionPath()), description("05-04-2011"));
    // The rest concerns refused bodies sent as they are. For a compressed one m_streamed counts
    // the bytes before compression, which says nothing about what was sent.
    if (accepted || type == "application/xml")
        return;

    // Once the server's handler has ended, what it sent is what the socket buffers took. A
    // connection kept alive would hold the server's end for seconds: the manager closes it.
    NetworkAccessManager::DestroyInstance();
    m_server->stop();
    // A quarter of the 256 MiB: ample room for what buffers take up, but far from the whole body.
    QVERIFY2(m_streamed < qint64(64) << 20, QByteArray::number(qint64(m_streamed)).constData());
}

QTEST_MAIN(tst_SplashSchedule)
#include "tst_splashschedule.moc"
