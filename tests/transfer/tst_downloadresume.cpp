/*
 * Runs the download manager through transfers that break off, fall silent, state something false
 * or meet a full or read-only disk, and checks the messages shown, the requests sent and the files
 * left behind. A download test sets up a server whose answer it controls, creates its HostSpies
 * before the download starts so that no message is missed, and then waits for the outcome. The
 * manager is one shared instance for the whole run: init() resets the fixture and the retry delays
 * before a test, and tests that need other delays or timeouts set them afterwards. Temp must be
 * empty after success, failure and cancellation alike.
 */
#include "common/waitfor.h"
#include "downloadfixture.h"

#include "common/rawhttprecorder.h"
#include "network/constants.h"
#include "network/networkaccessmanager.h"
#include "transfer/contentdigest.h"
#include "transfer/contentregistry.h"
#include "transfer/transferprogressdialog.h"

#include <QCryptographicHash>
#include <QLoggingCategory>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QStorageInfo>
#include <QTcpServer>
#include <QTcpSocket>

#include <csignal>
#include <functional>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

using Hivora::DownloadManager;

// Long enough that a busy machine's pauses between two reads never pass for a stall.
const int StallTimeout = 500;

// Answers each request with what answer() gives for its head (status line, headers and body
// as they go over the wire), then closes the connection; keeps each request's head. Qt itself
// may send a request twice when a connection closes early: an answer chosen by what the
// request asks for, not by its place, stays right then.
class ScriptedServer
{
public:
    // The loop takes connections until none is pending, so several that arrive together are all
    // served. The answer function runs from the event loop while a test waits, so whatever it
    // captures by reference must live as long as the server.
    explicit ScriptedServer(std::function<QByteArray(const QByteArray &head)> answer) : m_answer(std::move(answer))
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                accept(socket);
        });
    }
    // No port is given, so the system picks a free one and tests can run side by side. The port is
    // known only after this has succeeded, so url() must not be called earlier.
    bool start() { return m_server.listen(QHostAddress::LocalHost); }
    QUrl url(const QString &path) const
    {
        // The path brings its own leading slash. It is filled in last, so a percent escape inside
        // it is not taken for a place marker.
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }
    // One entry for each complete head, in order of arrival over all connections, without the
    // blank line that ended it.
    QList<QByteArray> requests;

    static QByteArray header(const QByteArray &head, const QByteArray &name)
    {
        for (const QByteArray &line : head.split('\n')) {
            const int colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
                return line.mid(colon + 1).trimmed();
        }
        return QByteArray();
    }
    // The Range of each request, a request Qt sent again counted once.
    QList<QByteArray> ranges() const
    {
        QList<QByteArray> asked;
        for (const QByteArray &head : requests) {
            const QByteArray range = header(head, "Range");
            // Only equal neighbours merge: "", "", "bytes=5-" becomes "", "bytes=5-", while "",
            // "bytes=5-", "" keeps three entries. The second "" there is a fresh start after a
            // refused continuation, which a plain set of values would hide.
            if (asked.isEmpty() || asked.last() != range)
                asked << range;
        }
        return asked;
    }

private:
    void accept(QTcpSocket *socket)
    {
        // Shared ownership lets the buffer live exactly as long as the lambda that fills it, that
        // is, as long as the socket's connection.
        auto received = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, received] {
            *received += socket->readAll();
            // A head may arrive in pieces, so nothing is recorded or answered before its closing
            // blank line is there.
            const int end = received->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray head = received->left(end);
            requests << head;
            received->clear();
            socket->write(m_answer(head));
            // Qt sends what is still waiting to be written before it closes. A body shorter than
            // its Content-Length therefore reaches the client in full up to that point and then
            // looks like a lost connection, which is how tests make a drop with this server.
            socket->disconnectFromHost();
        });
        // Pending sockets are children of the server and would otherwise pile up until it is
        // destroyed.
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

    QTcpServer m_server;
    std::function<QByteArray(const QByteArray &)> m_answer;
};

// Downloads that meet a lost connection, a silent server, a wrong checksum or a full disk,
// and the leftovers of a run that ended abruptly.
class tst_DownloadResume : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // Qt Test calls a function ending in _data first and then runs the function of the same name
    // once for each row. init() and cleanup() go around each row, not just around each function.
    void resumesAfterDrop_data();
    void resumesAfterDrop();
    void attempts_data();
    void attempts();
    void versionChangedBetweenAttempts();
    void resumeAnswerNotTheRest_data();
    void resumeAnswerNotTheRest();
    void trickleIsAStall();
    void answersThatMislead_data();
    void answersThatMislead();
    void cancelWhileWaiting();
    void stallCountsAsDrop();
    void stallWithoutData();
    void headersNeverCome();
    void shortBody();
    void withoutLength_data();
    void withoutLength();
    void digest_data();
    void digest();
    void statedSha256_data();
    void statedSha256();
    void diskFull_data();
    void diskFull();
    void readOnlyDownloaded();
    void leftoversRemoved();

private:
    static QByteArray sha256(const QByteArray &data)
    {
        return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
    }
    // A structured field writes bytes as base64 between colons, so the value reads "sha-256=:"
    // then the base64 then ":".
    static std::string reprDigestOf(const QByteArray &data)
    {
        return "sha-256=:" + sha256(data).toBase64().toStdString() + ':';
    }
    // Two calls with equal content may still give different bytes, because zip entries carry the
    // time. A test therefore keeps the archive it made and takes digests and lengths from that
    // one. The metadata must name the same file as the second entry.
    QByteArray stampArchive(const QByteArray &content) const
    {
        return makeZip({{"metadata.xml", metadataXml("Stamp", "brush.png")}, {"brush.png", content}});
    }
    // Partial files and anything else left in Temp.
    QStringList tempEntries() const
    {
        // An absent folder gives an empty list as well, so comparing with an empty list holds
        // whether Temp was emptied or removed.
        return QDir(m_fixture.temp()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
    bool mountTmpfs(const QString &path, const QByteArray &options);

    DownloadFixture m_fixture;
    // Only paths that were really mounted, for cleanup() to detach.
    QStringList m_mounts;
};

void tst_DownloadResume::initTestCase()
{
    initTestHost();
    QLoggingCategory::setFilterRules(QStringLiteral("hivora.transfer.debug=false"));
    // Sends Qt's standard paths to test locations, so the run neither reads nor changes the user's
    // own settings and data.
    QStandardPaths::setTestModeEnabled(true);
    // A failure here keeps Qt Test from running the tests at all, since none of the fixture's
    // addresses would answer.
    QVERIFY(m_fixture.start());
}

// The length of the delay list is also the number of further attempts: three delays give "attempt
// 1 of 3" and up to four requests in all. The expected messages in the tests rely on this.
void tst_DownloadResume::init()
{
    m_fixture.reset();
    // Every wait in milliseconds, so that nothing here sleeps for real seconds.
    DownloadManager::Instance()->SetRetryDelays({5, 5, 5});
}

// Qt Test also calls this after a failed check, so a test that returned early leaves no file
// system mounted. MNT_DETACH takes the mount out of the tree at once even when a file on it is
// still open, where a plain unmount would fail as busy. Clearing the list keeps the next call from
// detaching the same paths again.
void tst_DownloadResume::cleanup()
{
    m_fixture.release();
    for (const QString &path : qAsConst(m_mounts))
        umount2(QFile::encodeName(path).constData(), MNT_DETACH);
    m_mounts.clear();
}

// Returns false when the system refuses the mount, for instance without the needed privileges, and
// leaves it to the caller to skip or fail. The folder is created first, because a mount point must
// exist.
bool tst_DownloadResume::mountTmpfs(const QString &path, const QByteArray &options)
{
    QDir().mkpath(path);
    // Read-only is a flag of the mount call, so the word in the options has to be turned into it:
    // "size=1m,ro" splits into "size=1m" and "ro" and sets MS_RDONLY.
    const bool readOnly = options.split(',').contains("ro");
    if (mount("none", QFile::encodeName(path).constData(), "tmpfs", readOnly ? MS_RDONLY : 0, options.constData()) != 0)
        return false;
    m_mounts << path;
    return true;
}

// Continuing is only right when the bytes still to come belong to the version already held. The
// rows give the validator that should go into If-Range: a strong ETag first, otherwise the date. A
// weak ETag promises only equivalent content, not equal bytes, and HTTP does not allow it there.
void tst_DownloadResume::resumesAfterDrop_data()
{
    QTest::addColumn<QString>("etag");
    QTest::addColumn<QString>("lastModified");
    QTest::addColumn<bool>("acceptRanges");
    QTest::addColumn<QString>("ifRange"); // empty: asked for from the start
    QTest::addColumn<bool>("handedOver"); // as the web page hands a reply over
    const QString date = QStringLiteral("Tue, 22 Dec 2026 10:00:00 GMT");
    const QString strong = QStringLiteral("\"v1\"");
    const QString weak = QStringLiteral("W/\"v1\"");
    QTest::newRow("strong ETag") << strong << date << true << strong << false;
    QTest::newRow("strong ETag, handed over") << strong << date << true << strong << true;
    QTest::newRow("Last-Modified alone") << QString() << date << true << date << false;
    QTest::newRow("weak ETag beside the date") << weak << date << true << date << false;
    QTest::newRow("weak ETag alone: starts over") << weak << QString() << true << QString() << false;
    QTest::newRow("no validator: starts over") << QString() << QString() << true << QString() << false;
    // A strong ETag is not enough by itself: without an offer of byte ranges, the manager starts
    // over.
    QTest::newRow("no ranges: starts over") << strong << QString() << false << QString() << false;
}

void tst_DownloadResume::resumesAfterDrop()
{
    QFETCH(QString, etag);
    QFETCH(QString, lastModified);
    QFETCH(bool, acceptRanges);
    QFETCH(QString, ifRange);
    QFETCH(bool, handedOver);

    const QByteArray content = noise(3 * 1024 * 1024, 7);
    Served file;
    file.body = stampArchive(content);
    file.mode = Served::Ranged;
    file.etag = etag.toStdString();
    file.lastModified = lastModified.toStdString();
    file.acceptRanges = acceptRanges;
    // The whole archive's digest, which a continued transfer must match as well.
    file.reprDigest = reprDigestOf(file.body);
    const quint32 seed = QRandomGenerator::global()->generate();
    // bounded(size - 2) gives 0 to size - 3, so the drop falls between 1 and size - 2: at least
    // one byte has come and at least two are missing. With 1000 bytes that is 1 to 998. The seed
    // is logged so that a failing offset can be reproduced.
    const qint64 dropAt = 1 + QRandomGenerator(seed).bounded(file.body.size() - 2);
    qInfo("dropped at %lld of %d (seed %u)", dropAt, int(file.body.size()), seed);
    file.dropAt = {dropAt};
    file.partFile = m_fixture.temp() + QStringLiteral("/brush.zip.part");
    m_fixture.serve(QStringLiteral("brush.zip"), file);

    HostSpies host;
    if (handedOver) {
        QNetworkRequest request(m_fixture.url(QStringLiteral("brush.zip")));
        // A marker found on no other request. Seeing it again on the retry proves that the manager
        // reuses the request it was handed and not just its address.
        request.setRawHeader("X-Probe", "page");
        QNetworkReply *reply = Hivora::NetworkAccessManager::Instance()->get(request);
        QSignalSpy headers(reply, &QNetworkReply::metaDataChanged);
        // The reply is handed over once its headers are known but while its body is still
        // arriving. The spy is created before the event loop runs again, so it cannot miss the
        // signal.
        QVERIFY(headers.wait());
        DownloadManager::Instance()->UnsupportedContent(reply);
    } else {
        DownloadManager::Instance()->Download(m_fixture.url(QStringLiteral("brush.zip")));
    }
    WAIT_VERIFY(host.ended());
    QCOMPARE(host.texts(),
             (QStringList{"Connection lost; resuming brush.zip (attempt 1 of 3)…", "Download completed."}));
    // The first argument is 1 for this notice, against 2 in the tests that end in a failure.
    QCOMPARE(host.status.at(0).at(0).toInt(), 1);
    QCOMPARE(host.tray.size(), 1);
    QCOMPARE(readFile(host.tray.at(0).at(1).toString()), content);

    // Qt itself may send a request a second time; what matters is how the manager asked.
    QList<RecordedRequest> requests = m_fixture.server().requests("/files/brush.zip");
    QVERIFY(requests.size() >= 2);
    QVERIFY(requests.at(0).header("Range").isEmpty());
    const RecordedRequest last = requests.last();
    if (ifRange.isEmpty()) {
        // Checked on every request, not only the last, since no validator may appear at any point
        // when the transfer has to start over.
        for (const RecordedRequest &request : qAsConst(requests)) {
            QVERIFY(request.header("Range").isEmpty());
            QVERIFY(request.header("If-Range").isEmpty());
        }
    } else {
        // The continuation must start exactly where the first answer broke off: after a drop at
        // 1000 it asks for "bytes=1000-". A smaller number would mean that received bytes were
        // lost, a larger one that a gap was left.
        QCOMPARE(last.header("Range"), "bytes=" + QByteArray::number(dropAt) + '-');
        QCOMPARE(last.header("If-Range"), ifRange.toLatin1());
    }
    // Asked again with the headers of the first request.
    QCOMPARE(last.header("X-Probe"), handedOver ? QByteArray("page") : QByteArray());
    Hivora::ContentRegistry registry(Hivora::ContentRegistry::DefaultPath());
    registry.Load();
    QCOMPARE(registry.Items().size(), 1);
    // Loaded afresh from disk, the entry must carry the digest and size of the whole archive,
    // although the bytes came in two answers. A digest taken over the second part alone would show
    // here.
    QCOMPARE(registry.Items().at(0).sha256, QString::fromLatin1(sha256(file.body).toHex()));
    QCOMPARE(registry.Items().at(0).size, qint64(file.body.size()));
    QCOMPARE(tempEntries(), QStringList());
}

// Three delays allow four requests. Three drops leave the fourth request to finish the file, while
// a fourth drop uses up the last attempt.
void tst_DownloadResume::attempts_data()
{
    QTest::addColumn<int>("drops");
    QTest::newRow("three drops, then the rest") << 3;
    QTest::newRow("four drops fail") << 4;
}

void tst_DownloadResume::attempts()
{
    QFETCH(int, drops);
    const QByteArray content = noise(1024 * 1024, 3);
    Served file;
    file.body = stampArchive(content);
    file.mode = Served::Ranged;
    file.etag = "\"v1\"";
    // Spreads the drops evenly and in rising order, so each attempt gets further than the one
    // before. For 4000 bytes and three drops they fall at 1000, 2000 and 3000; for 5000 bytes and
    // four drops at 1000 to 4000.
    for (int i = 0; i < drops; ++i)
        file.dropAt.push_back((i + 1) * file.body.size() / (drops + 1));
    file.partFile = m_fixture.temp() + QStringLiteral("/brush.zip.part");
    m_fixture.serve(QStringLiteral("brush.zip"), file);

    HostSpies host;
    QProgressDialog *dialog = findProgressDialog();
    DownloadManager::Instance()->Download(m_fixture.url(QStringLiteral("brush.zip")));
    WAIT_VERIFY(host.ended());
    QStringList expected;
    for (int i = 1; i <= 3; ++i)
        expected << QStringLiteral("Connection lost; resuming brush.zip (attempt %1 of 3)…").arg(i);
    QCOMPARE(host.texts().mid(0, 3), expected);
    // Both rows give four messages: three notices of resuming, then the outcome.
    QCOMPARE(host.texts().size(), 4);
    if (drops <= 3) {
        QCOMPARE(host.texts().at(3), QStringLiteral("Download completed."));
        QCOMPARE(readFile(host.tray.at(0).at(1).toString()), content);
    } else {
        // Qt reports a connection closed early as an error, or at times as a short body.
        QVERIFY2(host.texts().at(3).startsWith(QLatin1String("Network Error: ")) ||
                     host.texts().at(3) == QLatin1String("Download incomplete: brush.zip"),
                 qPrintable(host.texts().at(3)));
        QCOMPARE(host.status.at(3).at(0).toInt(), 2);
        QVERIFY(host.tray.isEmpty());
        QVERIFY(!dialog->isVisible());
    }
    QCOMPARE(tempEntries(), QStringList());
}

// The first answer breaks off halfway through version "v1", and the retry meets "v2". The half
// already on disk must then be thrown away: joined to the new bytes it would make a file that
// never existed.
void tst_DownloadResume::versionChangedBetweenAttempts()
{
    const QByteArray oldContent = noise(1024 * 1024, 1);
    const QByteArray newContent = noise(900 * 1024, 2);
    Served file;
    file.body = stampArchive(oldContent);
    file.mode = Served::Ranged;
    file.etag = "\"v1\"";
    file.reprDigest = reprDigestOf(file.body);
    file.dropAt = {file.body.size() / 2};
    file.partFile = m_fixture.temp() + QStringLiteral("/brush.zip.part");
    m_fixture.serve(QStringLiteral("brush.zip"), file);

    HostSpies host;
    // A new version is published while the manager waits to ask again.
    Served revised = file;
    revised.body = stampArchive(newContent);
    revised.etag = "\"v2\"";
    revised.reprDigest = reprDigestOf(revised.body);
    // The copy inherited the drop of the old version. Without clearing it, the new one would break
    // off too and the expected outcome would change.
    revised.dropAt.clear();
    // The notice goes out before the retry delay has passed, so swapping the file here surely
    // comes between the first request and the second.
    QObject::connect(kelvara::Kernel(), &kelvara::HostKernel::statusChanged, this, [&](int, const QString &text) {
        if (text.startsWith(QLatin1String("Connection lost")))
            m_fixture.serve(QStringLiteral("brush.zip"), revised);
    });
    DownloadManager::Instance()->Download(m_fixture.url(QStringLiteral("brush.zip")));
    WAIT_VERIFY(host.ended());
    // The lambda refers to local variables but is tied to the test object, which outlives this
    // function. Left connected, a "Connection lost" in a later test would reach variables that are
    // gone.
    disconnect(kelvara::Kernel(), nullptr, this, nullptr);
    QCOMPARE(host.texts().last(), QStringLiteral("Download completed."));
    // Success alone would not show that a continuation was tried. The manager must have asked for
    // the rest of "v1" and then accepted that it was given a different version.
    bool askedForTheRest = false;
    for (const RecordedRequest &request : m_fixture.server().requests("/files/brush.zip"))
        askedForTheRest = askedForTheRest || request.header("If-Range") == "\"v1\"";
    QVERIFY(askedForTheRest);
    QCOMPARE(readFile(host.tray.at(0).at(1).toString()), newContent);
    Hivora::ContentRegistry registry(Hivora::ContentRegistry::DefaultPath());
    registry.Load();
    QCOMPARE(registry.Items().at(0).etag, QStringLiteral("\"v2\""));
}

void tst_DownloadResume::cancelWhileWaiting()
{
    Served file;
    file.body = stampArchive(noise(1024 * 1024, 5));
    file.mode = Served::Ranged;
    file.etag = "\"v1\"";
    file.dropAt = {file.body.size() / 2};
    file.partFile = m_fixture.temp() + QStringLiteral("/brush.zip.part");
    m_fixture.serve(QStringLiteral("brush.zip"), file);
    // An hour's wait ensures that the cancellation falls inside it. A single delay also means a
    // single further attempt, hence "attempt 1 of 1" below.
    DownloadManager::Instance()->SetRetryDelays({60 * 60 * 1000});

    HostSpies host;
    auto *dialog = qobject_cast<Hivora::TransferProgressDialog *>(findProgressDialog());
    QVERIFY(dialog);
    DownloadManager::Instance()->Download(m_fixture.url(QStringLiteral("brush.zip")));
    WAIT_VERIFY(!host.texts().isEmpty());
    QCOMPARE(host.texts(), QStringList{"Connection lost; resuming brush.zip (attempt 1 of 1)…"});
    // The dialog stays up with its totals while the manager waits.
    QVERIFY(dialog->IsTransferRunning());
    const QString partial = m_fixture.temp() + QStringLiteral("/brush.zip.part");
    // The range is the size of the whole archive and the value is what the partial file holds, so
    // the progress shown matches what a continuation would build on.
    QCOMPARE(dialog->maximum(), int(file.body.size()));
    QCOMPARE(dialog->value(), int(QFileInfo(partial).size()));
    QVERIFY(dialog->value() > 0);

    // As the user does: the button is there while the dialog is hidden, waiting for its time.
    dialog->findChild<QPushButton *>()->click();
    // Checked without waiting: canceling takes effect within the click itself, including the
    // removal of the partial file.
    QCOMPARE(host.texts().last(), QStringLiteral("Download canceled."));
    QVERIFY(!dialog->isVisible());
    QVERIFY(!dialog->IsTransferRunning());
    QCOMPARE(tempEntries(), QStringList());
    // Gives a request that was already under way time to be recorded. None may carry a Range, so
    // canceling did not set off the pending retry.
    m_fixture.server().settle();
    for (const RecordedRequest &request : m_fixture.server().requests("/files/brush.zip"))
        QVERIFY(request.header("Range").isEmpty());
    QVERIFY(host.tray.isEmpty());
}

// An answer is continued only when its first byte, its total and its validator all agree with the
// first answer. Each row after the first breaks one of the three, and the manager must then drop
// what it holds and ask from the start.
void tst_DownloadResume::resumeAnswerNotTheRest_data()
{
    // The 206 that answers the request for the rest, against the first answer's "v1" of N bytes
    // of which the first W came.
    QTest::addColumn<int>("startShift"); // the stated first byte, from W
    // "N" and "N+1" are words that the test turns into numbers, since the archive's length is not
    // known here; "*" is sent as it stands.
    QTest::addColumn<QByteArray>("total");
    QTest::addColumn<QByteArray>("etag");
    QTest::addColumn<bool>("continues");
    QTest::newRow("the rest, as asked") << 0 << QByteArray("N") << QByteArray("\"v1\"") << true;
    QTest::newRow("starts a byte on") << 1 << QByteArray("N") << QByteArray("\"v1\"") << false;
    QTest::newRow("starts a byte back") << -1 << QByteArray("N") << QByteArray("\"v1\"") << false;
    QTest::newRow("another total") << 0 << QByteArray("N+1") << QByteArray("\"v1\"") << false;
    // HTTP allows "*" for a length the server does not know, but it cannot confirm that the file
    // is still the same size, so it counts as no match.
    QTest::newRow("total unknown") << 0 << QByteArray("*") << QByteArray("\"v1\"") << false;
    QTest::newRow("another version") << 0 << QByteArray("N") << QByteArray("\"v2\"") << false;
    QTest::newRow("no validator") << 0 << QByteArray("N") << QByteArray() << false;
}

void tst_DownloadResume::resumeAnswerNotTheRest()
{
    QFETCH(int, startShift);
    QFETCH(QByteArray, total);
    QFETCH(QByteArray, etag);
    QFETCH(bool, continues);

    const QByteArray content = noise(256 * 1024, 21);
    const QByteArray body = stampArchive(content);
    // What another version would send from the same place: spliced in, a picture of two.
    const QByteArray other = stampArchive(noise(256 * 1024, 22));
    const int n = int(body.size());
    const int written = n / 2;
    // The offer of byte ranges is needed here: without it the manager would not ask for the rest
    // and the 206 would never be sent.
    const QByteArray head = "Content-Type: application/zip\r\nAccept-Ranges: bytes\r\nConnection: close\r\n";
    // States n bytes but carries only the first half. The server closes after writing, so this is
    // the lost connection that sets off the retry.
    const QByteArray first = "HTTP/1.1 200 OK\r\n" + head + "ETag: \"v1\"\r\nContent-Length: " + QByteArray::number(n) +
                             "\r\n\r\n" + body.left(written);
    // With n = 1000, half is 500: a shift of 0 states "bytes 500-999", 1 states "bytes 501-999"
    // and -1 states "bytes 499-999".
    const int start = written + startShift;
    const QByteArray stated = total == "N" ? QByteArray::number(n) : total == "N+1" ? QByteArray::number(n + 1) : total;
    // Rows that must be refused carry bytes of the other archive, so wrongly accepting them spoils
    // the content and the digest instead of passing unnoticed.
    const QByteArray rest = (continues ? body : other).mid(start);
    const QByteArray second = "HTTP/1.1 206 Partial Content\r\n" + head +
                              (etag.isEmpty() ? QByteArray() : "ETag: " + etag + "\r\n") + "Content-Range: bytes " +
                              QByteArray::number(start) + '-' + QByteArray::number(n - 1) + '/' + stated +
                              "\r\nContent-Length: " + QByteArray::number(rest.size()) + "\r\n\r\n" + rest;
    // Asked for from the start, the site sends the whole of its version now.
    const QByteArray whole =
        "HTTP/1.1 200 OK\r\n" + head + "ETag: \"v3\"\r\nContent-Length: " + QByteArray::number(n) + "\r\n\r\n" + body;
    bool rangeAsked = false;
    ScriptedServer server([&](const QByteArray &request) {
        const bool ranged = !ScriptedServer::header(request, "Range").isEmpty();
        rangeAsked = rangeAsked || ranged;
        // A request with a Range gets the 206. One without gets the broken first answer until a
        // Range has been seen, and the whole archive from then on. If Qt repeats the very first
        // request, no Range has been seen yet and the repeat still gets the first answer.
        return ranged ? second : rangeAsked ? whole : first;
    });
    QVERIFY(server.start());

    HostSpies host;
    DownloadManager::Instance()->Download(server.url(QStringLiteral("/files/brush.zip")));
    WAIT_VERIFY(host.ended());
    // The messages are the same in all rows: a refused continuation starts over without a second
    // notice and without using the user's attention for it.
    QCOMPARE(host.texts(),
             (QStringList{"Connection lost; resuming brush.zip (attempt 1 of 3)…", "Download completed."}));
    QCOMPARE(readFile(host.tray.at(0).at(1).toString()), content);

    const QByteArray asked = "bytes=" + QByteArray::number(written) + '-';
    // An accepted continuation ends with the ranged request. A refused one adds a third, unranged
    // request, which shows up as a second "".
    QCOMPARE(server.ranges(), continues ? (QList<QByteArray>{"", asked}) : (QList<QByteArray>{"", asked, ""}));
    for (const QByteArray &request : qAsConst(server.requests)) {
        const bool ranged = !ScriptedServer::header(request, "Range").isEmpty();
        // If-Range goes with each Range and never without one. It keeps the validator of the first
        // answer, since that is the version of the bytes held.
        QCOMPARE(ScriptedServer::header(request, "If-Range"), ranged ? QByteArray("\"v1\"") : QByteArray());
    }
    // The validators of the answer whose bytes were kept.
    Hivora::ContentRegistry registry(Hivora::ContentRegistry::DefaultPath());
    registry.Load();
    QCOMPARE(registry.Items().size(), 1);
    QCOMPARE(registry.Items().at(0).etag, continues ? QStringLiteral("\"v1\"") : QStringLiteral("\"v3\""));
    QCOMPARE(registry.Items().at(0).sha256, QString::fromLatin1(sha256(body).toHex()));
}

namespace
{
// Compresses the data in one go. Adding 16 to the window size of 15 asks zlib for the gzip wrapper
// instead of its own. The output buffer is sized by deflateBound plus some room, so a single call
// with Z_FINISH can complete, and it is then cut to the bytes really produced. The zeroed stream
// makes zlib use its own memory functions. The cast is needed because next_in is not declared
// const; deflate does not write to its input.
QByteArray gzip(const QByteArray &data)
{
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))) + 32, Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(int(stream.total_out));
    deflateEnd(&stream);
    return out;
}
} // namespace

void tst_DownloadResume::answersThatMislead_data()
{
    // Answers, in order, to the requests of one download: NAME stands for the archive, HALF
    // for its first half, REST for the rest but its last byte, LAST for that byte, N for its
    // length; the expected status line and the Range of each request.
    QTest::addColumn<QList<QByteArray>>("answers");
    QTest::addColumn<QString>("last");
    QTest::addColumn<QList<QByteArray>>("ranges");
    const QByteArray head = "Content-Type: application/zip\r\nAccept-Ranges: bytes\r\nETag: \"v1\"\r\n"
                            "Connection: close\r\n";
    // With n = 1000, H is 500 and M is 999. The first answer brings bytes 0 to 499. The second
    // announces 500 bytes but carries 499, up to byte 998, so the manager has to ask once more,
    // from 999. It must count the bytes that came, not those that were stated.
    QTest::newRow("the rest one byte short")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\n" + head + "Content-Length: N\r\n\r\nHALF",
                             "HTTP/1.1 206 Partial Content\r\n" + head +
                                 "Content-Range: bytes H-M/N\r\nContent-Length: R\r\n\r\nREST",
                             "HTTP/1.1 206 Partial Content\r\n" + head +
                                 "Content-Range: bytes M-M/N\r\nContent-Length: 1\r\n\r\nLAST"}
        << QStringLiteral("Download completed.") << QList<QByteArray>{"", "bytes=H-", "bytes=M-"};
    // The digest speaks of the encoded body, which Qt decodes: it cannot be checked, and a
    // decoded body cannot be continued.
    QTest::newRow("gzip with a digest of the encoding")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\n" + head +
                             "Content-Encoding: gzip\r\nRepr-Digest: DIGEST\r\nContent-Length: Z\r\n\r\nGZIP"}
        << QStringLiteral("Download completed.") << QList<QByteArray>{""};
}

void tst_DownloadResume::answersThatMislead()
{
    QFETCH(QList<QByteArray>, answers);
    QFETCH(QString, last);
    QFETCH(QList<QByteArray>, ranges);

    const QByteArray content = noise(128 * 1024, 31);
    const QByteArray body = stampArchive(content);
    const int n = int(body.size());
    const int half = n / 2;
    const QByteArray zipped = gzip(body);
    // Taken over the compressed bytes, so it can never match the decoded archive. Treating that as
    // damage would reject a good download.
    const QByteArray digest = "sha-256=:" + sha256(zipped).toBase64() + ':';
    // Everything after the first half except the last byte: bytes 500 to 998 when n is 1000.
    const QByteArray rest = body.mid(half, n - half - 1);
    auto fill = [&](const QByteArray &text) {
        // The bodies first: their bytes may hold any of the words.
        const int split = text.indexOf("\r\n\r\n") + 4;
        QByteArray headPart = text.left(split);
        const QByteArray bodyWord = text.mid(split);
        const QByteArray bodyBytes = bodyWord == "HALF"   ? body.left(half)
                                     : bodyWord == "REST" ? rest
                                     : bodyWord == "LAST" ? body.right(1)
                                     : bodyWord == "GZIP" ? zipped
                                                          : bodyWord;
        // The markers are replaced together with the text around them, because a bare N, R or H
        // would also hit letters elsewhere in the head. DIGEST below can stand alone: the header
        // name "Repr-Digest" differs from it in letter case.
        headPart.replace("Content-Length: N", "Content-Length: " + QByteArray::number(n));
        headPart.replace("Content-Length: R", "Content-Length: " + QByteArray::number(n - half));
        headPart.replace("Content-Length: Z", "Content-Length: " + QByteArray::number(zipped.size()));
        headPart.replace("bytes H-M/N", "bytes " + QByteArray::number(half) + '-' + QByteArray::number(n - 1) + '/' +
                                            QByteArray::number(n));
        headPart.replace("bytes M-M/N", "bytes " + QByteArray::number(n - 1) + '-' + QByteArray::number(n - 1) + '/' +
                                            QByteArray::number(n));
        headPart.replace("DIGEST", digest);
        return headPart + bodyBytes;
    };
    // Each answer is the one for its request's Range.
    QMap<QByteArray, QByteArray> byRange;
    for (int i = 0; i < answers.size(); ++i) {
        // Answers and ranges pair up by index, so a row needs equally many of both. The first
        // range is empty and so matches a request without the header.
        QByteArray range = ranges.at(i);
        range.replace("H", QByteArray::number(half)).replace("M", QByteArray::number(n - 1));
        byRange.insert(range, fill(answers.at(i)));
    }
    // A Range that the row does not list gets a 416, so a wrong offset cannot be met with fitting
    // bytes and also shows up in the recorded ranges.
    ScriptedServer server([&](const QByteArray &request) {
        return byRange.value(ScriptedServer::header(request, "Range"),
                             "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n");
    });
    QVERIFY(server.start());

    HostSpies host;
    DownloadManager::Instance()->Download(server.url(QStringLiteral("/files/brush.zip")));
    WAIT_VERIFY(host.ended());
    // Only the last message is compared, as the number of notices before it differs from row to
    // row.
    QCOMPARE(host.texts().last(), last);
    QCOMPARE(readFile(host.tray.at(0).at(1).toString()), content);
    QList<QByteArray> expected;
    // Copies each entry on purpose, because replace() changes the array it is called on.
    for (QByteArray range : qAsConst(ranges))
        expected << range.replace("H", QByteArray::number(half)).replace("M", QByteArray::number(n - 1));
    QCOMPARE(server.ranges(), expected);
}

void tst_DownloadResume::trickleIsAStall()
{
    // Ten bytes every 50 ms keep the connection alive but the transfer nowhere: a stall, each
    // attempt, until the manager gives up.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    int requests = 0;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            ++requests;
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                // Answers once per connection. The property keeps further incoming data from
                // starting a second timer, which would double the rate.
                if (!socket->readAll().contains("\r\n\r\n") || socket->property("answering").toBool())
                    return;
                socket->setProperty("answering", true);
                // At 10 bytes every 50 ms, or 200 bytes a second, the promised million would take
                // 5000 seconds. About 100 bytes arrive within one stall timeout, so a timer
                // restarted by any byte at all would never run out. With neither a validator nor
                // ranges offered, each attempt begins anew.
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: 1000000\r\n\r\n");
                // A child of the socket, so the drip ends when the manager closes the connection
                // and nothing is written to a deleted socket.
                auto *drip = new QTimer(socket);
                QObject::connect(drip, &QTimer::timeout, socket, [socket] { socket->write(QByteArray(10, 'x')); });
                drip->start(50);
            });
        }
    });
    DownloadManager::Instance()->SetStallTimeout(StallTimeout);

    HostSpies host;
    DownloadManager::Instance()->Download(
        QUrl(QStringLiteral("http://127.0.0.1:%1/files/brush.zip").arg(server.serverPort())));
    WAIT_VERIFY(host.ended());
    QCOMPARE(host.texts().last(), QStringLiteral("Download stalled: the Kelvara Community stopped answering."));
    QCOMPARE(host.texts().size(), 4); // three attempts more, each stalled again
    // Connections are counted here: the first request and one for each of the three delays.
    QCOMPARE(requests, 4);
    QVERIFY(host.tray.isEmpty());
    QCOMPARE(tempEntries(), QStringList());
}

void tst_DownloadResume::stallCountsAsDrop()
{
    const QByteArray content = noise(1024 * 1024, 9);
    Served file;
    file.body = stampArchive(content);
    file.mode = Served::Ranged;
    file.etag = "\"v1\"";
    // The server goes quiet after a third of the body. With some data held and a validator known,
    // the manager treats the silence like a lost connection and goes on from there.
    file.stallAt = file.body.size() / 3;
    m_fixture.serve(QStringLiteral("brush.zip"), file);
    DownloadManager::Instance()->SetStallTimeout(StallTimeout);

    HostSpies host;
    DownloadManager::Instance()->Download(m_fixture.url(QStringLiteral("brush.zip")));
    WAIT_VERIFY(host.ended());
    QCOMPARE(host.texts(),
             (QStringList{"Connection lost; resuming brush.zip (attempt 1 of 3)…", "Download completed."}));
    // Qt itself may send the first request a second time: the manager's own is the last.
    QCOMPARE(m_fixture.server().requests("/files/brush.zip").last().header("Range"),
             "bytes=" + QByteArray::number(file.stallAt) + '-');
    QCOMPARE(readFile(host.tray.at(0).at(1).toString()), content);
}

void tst_DownloadResume::stallWithoutData()
{
    // Headers, then silence: nothing to continue from, and the user hears why.
    Served file;
    file.body = stampArchive(noise(1024, 9));
    file.mode = Served::Ranged;
    file.etag = "\"v1\"";
    file.stallAt = 0;
    m_fixture.serve(QStringLiteral("brush.zip"), file);
    DownloadManager::Instance()->SetStallTimeout(StallTimeout);

    HostSpies host;
    DownloadManager::Instance()->Download(m_fixture.url(QStringLiteral("brush.zip")));
    WAIT_VERIFY(host.ended());
    // One message, although three delays are set: silence before the first byte of the body ends
    // the download at once instead of being tried again.
    QCOMPARE(host.texts(), QStringList{"Download stalled: the Kelvara Community stopped answering."});
    QCOMPARE(host.status.at(0).at(0).toInt(), 2);
    QVERIFY(!findProgressDialog()->isVisible());
    QCOMPARE(tempEntries(), QStringList());
}

void tst_DownloadResume::headersNeverCome()
{
    // The shared manager gives up on an answer that never begins: told as the stall it is.
    RawHttpRecorder silent;
    silent.setAnswer(RawHttpRecorder::Answer::None);
    QVERIFY(silent.start());
    Hivora::NetworkAccessManager::Instance()->SetHeaderTimeout(StallTimeout);
    // The timeout belongs to the shared network manager. The guard puts it back however the
    // function is left, also when a check fails and returns early; otherwise later tests would run
    // with half a second.
    auto restore = qScopeGuard(
        [] { Hivora::NetworkAccessManager::Instance()->SetHeaderTimeout(Hivora::NetworkConstants::HeaderTimeout); });

    HostSpies host;
    DownloadManager::Instance()->Download(
        QUrl(QStringLiteral("http://127.0.0.1:%1/files/brush.zip").arg(silent.port())));
    WAIT_VERIFY(host.ended());
    QCOMPARE(host.texts(), QStringList{"Download stalled: the Kelvara Community stopped answering."});
    QCOMPARE(host.status.at(0).at(0).toInt(), 2);
    QCOMPARE(tempEntries(), QStringList());
}

void tst_DownloadResume::shortBody()
{
    // A server that ends its answer early and cannot be asked for the rest.
    Served file;
    file.body = stampArchive(noise(200 * 1024, 4));
    file.mode = Served::Dropped;
    file.gateAt = file.body.size() - 100;
    m_fixture.serve(QStringLiteral("brush.zip"), file);
    // An empty list means no further attempt, so the first drop is already the outcome and exactly
    // one message follows.
    DownloadManager::Instance()->SetRetryDelays({});

    HostSpies host;
    DownloadManager::Instance()->Download(m_fixture.url(QStringLiteral("brush.zip")));
    WAIT_VERIFY(host.ended() || !host.texts().isEmpty());
    QCOMPARE(host.texts().size(), 1);
    // Both wordings are accepted, as it depends on Qt whether the early end is reported as an
    // error or as a finished but short body.
    QVERIFY2(host.texts().at(0).startsWith(QLatin1String("Network Error: ")) ||
                 host.texts().at(0) == QLatin1String("Download incomplete: brush.zip"),
             qPrintable(host.texts().at(0)));
    QVERIFY(host.tray.isEmpty());
    QCOMPARE(tempEntries(), QStringList());
}

// With no stated length, a complete answer and one cut short can look the same to the manager, so
// it has to judge by the archive itself. What starts like a zip but lacks a proper end is asked
// for again; what is no zip at all is not.
void tst_DownloadResume::withoutLength_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("texts"); // from the start; the rest are not the manager's
    QTest::addColumn<bool>("installs");
    const QByteArray archive = stampArchive(noise(200 * 1024, 5));
    // The end record's comment runs to the last byte, its length in the record's last field.
    QByteArray commented = archive;
    // The comment begins with the signature of an end record. A search backwards from the end of
    // the file meets this false one first and must not take it for the real one.
    const QByteArray comment = QByteArrayLiteral("PK\x05\x06 made by hand");
    // A zip's end record closes with the comment length in two bytes, low byte first, and both are
    // 0 while there is no comment. The text is 17 bytes long, so setting the low byte is enough.
    commented[commented.size() - 2] = char(comment.size());
    commented += comment;
    const QString cut = QStringLiteral("Connection lost; resuming brush.zip (attempt %1 of 3)…");
    QTest::newRow("whole archive") << archive << QStringList{"Download completed."} << true;
    QTest::newRow("whole archive, with a comment") << commented << QStringList{"Download completed."} << true;
    // Qt may end an answer cut short this way: asked again, each time.
    QTest::newRow("archive without its end")
        << archive.left(archive.size() - 10)
        << QStringList{cut.arg(1), cut.arg(2), cut.arg(3), "Download incomplete: brush.zip"} << false;
    // The end record lies wholly in the missing half here. In the row above, cutting 10 of its 22
    // bytes leaves the signature in place but the record incomplete. Both have to count as cut
    // short.
    QTest::newRow("archive without its last entries")
        << archive.left(archive.size() / 2)
        << QStringList{cut.arg(1), cut.arg(2), cut.arg(3), "Download incomplete: brush.zip"} << false;
    // Not an archive at all: for the installer to refuse, not a reason to ask again.
    QTest::newRow("not an archive") << QByteArray("<html>Not here</html>") << QStringList{"Download completed."}
                                    << false;
}

void tst_DownloadResume::withoutLength()
{
    QFETCH(QByteArray, body);
    QFETCH(QStringList, texts);
    QFETCH(bool, installs);
    // Chunked, so nothing states the length the answer should reach.
    Served file;
    file.body = body;
    file.mode = Served::Chunked;
    m_fixture.serve(QStringLiteral("brush.zip"), file);

    HostSpies host;
    DownloadManager::Instance()->Download(m_fixture.url(QStringLiteral("brush.zip")));
    WAIT_VERIFY(host.ended());
    // Only the leading messages are compared, because the installer may add its own after
    // "Download completed.", as when it refuses what is not an archive.
    QCOMPARE(host.texts().mid(0, texts.size()), texts);
    QCOMPARE(host.tray.size(), installs ? 1 : 0);
    QCOMPARE(tempEntries(), QStringList());
}

void tst_DownloadResume::digest_data()
{
    QTest::addColumn<QString>("reprDigest");
    QTest::addColumn<QString>("digest");
    QTest::addColumn<bool>("installs");
    // The archive's own digest is only known once it is made (zip entries carry the time).
    const QString right = QStringLiteral("RIGHT");
    // A well-formed digest of other bytes, so these rows fail on the comparison and not on reading
    // the header.
    const QString wrong = QString::fromLatin1(sha256("something else").toBase64());
    QTest::newRow("Repr-Digest right") << "sha-256=:" + right + ':' << QString() << true;
    QTest::newRow("Digest right") << QString() << "SHA-256=" + right << true;
    QTest::newRow("Repr-Digest wrong") << "sha-256=:" + wrong + ':' << QString() << false;
    QTest::newRow("Digest wrong") << QString() << "SHA-256=" + wrong << false;
    QTest::newRow("Repr-Digest rules over Digest") << "sha-256=:" + right + ':' << "SHA-256=" + wrong << true;
    // The SHA-256 entry has to be found behind another algorithm; looking at the first entry alone
    // would let this download through unchecked.
    QTest::newRow("wrong among several algorithms") << "sha-512=:AAAA:, sha-256=:" + wrong + ':' << QString() << false;
    // A header that names only other algorithms states nothing the manager can check, so the
    // download goes ahead as if there were none.
    QTest::newRow("no SHA-256 stated") << "sha-512=:AAAA:" << QString() << true;
}

void tst_DownloadResume::digest()
{
    QFETCH(QString, reprDigest);
    QFETCH(QString, digest);
    QFETCH(bool, installs);
    const QByteArray content = noise(100 * 1024, 8);
    Served file;
    file.body = stampArchive(content);
    const QString right = QString::fromLatin1(sha256(file.body).toBase64());
    // Puts the digest of the archive just made in place of RIGHT. Values without that word pass
    // through unchanged.
    file.reprDigest = reprDigest.replace(QLatin1String("RIGHT"), right).toStdString();
    file.digest = digest.replace(QLatin1String("RIGHT"), right).toStdString();
    m_fixture.serve(QStringLiteral("brush.zip"), file);

    HostSpies host;
    DownloadManager::Instance()->Download(m_fixture.url(QStringLiteral("brush.zip")));
    WAIT_VERIFY(host.ended());
    if (installs) {
        QCOMPARE(host.texts(), QStringList{"Download completed."});
        QCOMPARE(readFile(host.tray.at(0).at(1).toString()), content);
    } else {
        // A single message although three delays are set: a body that came whole but does not
        // match is not asked for again.
        QCOMPARE(host.texts(), QStringList{"Download damaged: brush.zip (checksum mismatch)"});
        QCOMPARE(host.status.at(0).at(0).toInt(), 2);
        QVERIFY(host.tray.isEmpty());
        // A damaged download must not even create the registry, let alone leave an entry in it.
        QVERIFY(!QFileInfo::exists(m_fixture.downloaded() + QStringLiteral("/registry.json")));
    }
    QCOMPARE(tempEntries(), QStringList());
}

// Calls the header reader directly, without a server. The result is the 32 raw bytes of the
// digest, or empty when neither header states a usable one, so callers need only one check.
void tst_DownloadResume::statedSha256_data()
{
    QTest::addColumn<QByteArray>("reprDigest");
    QTest::addColumn<QByteArray>("digest");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray value = sha256("x");
    const QByteArray b64 = value.toBase64();
    QTest::newRow("structured field") << "sha-256=:" + b64 + ':' << QByteArray() << value;
    // Upper-case names, spaces around the key and the parameters after the value must not keep the
    // digest from being found.
    QTest::newRow("upper-case key, spaces, parameters")
        << "  SHA-256 = :" + b64 + ":;x=1 , sha-512=:AAAA:" << QByteArray() << value;
    QTest::newRow("older header, several") << QByteArray() << "MD5=abc, SHA-256=" + b64 << value;
    QTest::newRow("no colons") << "sha-256=" + b64 << QByteArray() << QByteArray();
    QTest::newRow("not base64") << QByteArray("sha-256=:!!!!:") << QByteArray() << QByteArray();
    // "AAAA" is valid base64 but decodes to 3 bytes, where a SHA-256 has 32.
    QTest::newRow("too short") << QByteArray("sha-256=:AAAA:") << QByteArray() << QByteArray();
    QTest::newRow("other algorithms only: the older header counts")
        << QByteArray("sha-512=:AAAA:") << "SHA-256=" + b64 << value;
    QTest::newRow("nothing") << QByteArray() << QByteArray() << QByteArray();
}

void tst_DownloadResume::statedSha256()
{
    QFETCH(QByteArray, reprDigest);
    QFETCH(QByteArray, digest);
    QFETCH(QByteArray, expected);
    QCOMPARE(Hivora::StatedSha256(reprDigest, digest), expected);
}

void tst_DownloadResume::diskFull_data()
{
    QTest::addColumn<QString>("limit");
    QTest::newRow("no room before the transfer") << "before";
    QTest::newRow("disk fills during the transfer") << "during";
    QTest::newRow("file size limit") << "fsize";
}

void tst_DownloadResume::diskFull()
{
    QFETCH(QString, limit);
    Served file;
    // On the 1 MiB file system 700 KiB is refused before the transfer although the archive alone
    // would fit, so the manager asks for more room than the download itself takes. 400 KiB passes
    // that check, which lets the other rows fail in the middle of the transfer.
    file.body = stampArchive(noise(limit == QLatin1String("before") ? 700 * 1024 : 400 * 1024, 6));
    file.mode = Served::Gated;
    file.gateAt = qint64{100} * 1024;
    m_fixture.serve(QStringLiteral("brush.zip"), file);
    const QString temp = m_fixture.temp();
    // The file size limit works on any file system, so that row also runs without the privileges
    // to mount.
    if (limit != QLatin1String("fsize") && !mountTmpfs(temp, "size=1m"))
        QSKIP("mounting a small file system needs privileges this run does not have");
    QDir().mkpath(temp);

    HostSpies host;
    DownloadManager::Instance()->Download(m_fixture.url(QStringLiteral("brush.zip")));
    QString expected;
    if (limit == QLatin1String("before")) {
        expected = QStringLiteral("Not enough disk space to save brush.zip in %1").arg(temp);
    } else {
        // Waits until data has really reached the disk, so the failure comes in mid-transfer. 64
        // KiB stays below the 100 KiB sent before the gate, as the last part may not be written
        // yet.
        WAIT_VERIFY(QFileInfo(temp + QStringLiteral("/brush.zip.part")).size() >= qint64{64} * 1024);
        rlimit old{};
        if (limit == QLatin1String("during")) {
            // Others fill the disk meanwhile.
            QFile filler(temp + QStringLiteral("/../filler"));
            filler.setFileName(temp + QStringLiteral("/filler"));
            QVERIFY(filler.open(QIODevice::WriteOnly));
            const QByteArray block(4096, 'f');
            // Flushing after each block matters: QFile buffers writes, and without it a full disk
            // would show only later. The loop ends at the first block that does not fit.
            while (filler.write(block) == block.size() && filler.flush()) {
            }
            filler.close();
            expected = QStringLiteral("Not enough disk space to save brush.zip in %1").arg(temp);
        } else {
            // The signal's default action would end the whole test process. Ignored, it turns into
            // a failed write with "File too large", which the manager can report.
            std::signal(SIGXFSZ, SIG_IGN);
            getrlimit(RLIMIT_FSIZE, &old);
            rlimit small = old;
            // 150 KiB lies between the 100 KiB already sent and the 400 KiB of the whole, so the
            // limit is hit only after the gate opens. Only the soft limit is lowered, which an
            // ordinary process may raise again.
            small.rlim_cur = rlim_t{150} * 1024;
            setrlimit(RLIMIT_FSIZE, &small);
            expected = QStringLiteral("Cannot write to %1: File too large").arg(temp);
        }
        m_fixture.gate.open();
        WAIT_VERIFY(host.ended());
        // The limit holds for every file the process writes, so it is lifted before the checks go
        // on.
        if (limit == QLatin1String("fsize"))
            setrlimit(RLIMIT_FSIZE, &old);
        // The filler is the test's own file and would otherwise count as a leftover in Temp below.
        QFile::remove(temp + QStringLiteral("/filler"));
    }
    // In the "before" row the gate is still closed at this point: the refusal must not depend on
    // the rest of the body.
    WAIT_VERIFY(host.ended());
    QCOMPARE(host.texts().size(), 1);
    QVERIFY2(host.texts().at(0).startsWith(expected), qPrintable(host.texts().at(0)));
    QVERIFY(host.texts().at(0).contains(QLatin1String("Window > Preferences > Kelvara Community")));
    QCOMPARE(host.status.at(0).at(0).toInt(), 2);
    QVERIFY(!findProgressDialog()->isVisible());
    QCOMPARE(tempEntries(), QStringList());
    // The transfer stopped at once: nothing more is said when the rest would have come.
    m_fixture.gate.open();
    m_fixture.server().settle();
    QCoreApplication::processEvents();
    QCOMPARE(host.texts().size(), 1);
    QVERIFY(host.tray.isEmpty());
}

void tst_DownloadResume::readOnlyDownloaded()
{
    const QString downloaded = m_fixture.downloaded();
    QDir().mkpath(downloaded);
    // Permission bits do not stop root from writing, so root needs a file system mounted
    // read-only. For other users, taking away the write permission is enough.
    if (geteuid() == 0) {
        QVERIFY(mountTmpfs(downloaded, "size=1m,ro"));
    } else {
        QVERIFY(QFile::setPermissions(downloaded, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    }
    Served file;
    file.body = stampArchive(noise(10 * 1024, 2));
    m_fixture.serve(QStringLiteral("brush.zip"), file);

    HostSpies host;
    DownloadManager::Instance()->Download(m_fixture.url(QStringLiteral("brush.zip")));
    // The transfer itself succeeds, as Temp is writable; only the installation fails. Hence two
    // messages, and waiting for just the first would be too early.
    WAIT_VERIFY(host.texts().size() >= 2);
    QCOMPARE(host.texts().at(0), QStringLiteral("Download completed."));
    // On a file system of its own the content is copied there; on the same one, moved.
    const QString failure = geteuid() == 0 ? QStringLiteral("Installation failed: brush.png (cannot copy brush.png to ")
                                           : QStringLiteral("Installation failed: brush.png (cannot move ");
    QVERIFY2(host.texts().at(1).startsWith(failure), qPrintable(host.texts().at(1)));
    QCOMPARE(host.status.at(1).at(0).toInt(), 2);
    QVERIFY(host.tray.isEmpty());
    QCOMPARE(tempEntries(), QStringList());
    // Gives the write permission back, as the folder could not be emptied without it.
    QFile::setPermissions(downloaded, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

void tst_DownloadResume::leftoversRemoved()
{
    // What a killed run leaves: a partial download, a complete one never installed, an
    // extraction, and installation copies that never took their name.
    const QString temp = m_fixture.temp();
    const QString stamps = m_fixture.downloaded() + QStringLiteral("/Stamps");
    QVERIFY(QDir().mkpath(temp + QStringLiteral("/brush")));
    QVERIFY(QDir().mkpath(stamps + QStringLiteral("/thumbnails")));
    QVERIFY(writeFile(temp + QStringLiteral("/brush.zip.part"), "partial"));
    QVERIFY(writeFile(temp + QStringLiteral("/brush.zip"), "complete"));
    QVERIFY(writeFile(temp + QStringLiteral("/brush/metadata.xml"), "extracted"));
    QVERIFY(writeFile(stamps + QStringLiteral("/2612231010-brush.png.part"), "copy"));
    QVERIFY(writeFile(stamps + QStringLiteral("/thumbnails/2612231010-thumb.png.part"), "copy"));
    // Installed files stay, also one whose own name ends the same way.
    QVERIFY(writeFile(stamps + QStringLiteral("/2612231010-old.png"), "installed"));
    QVERIFY(writeFile(stamps + QStringLiteral("/2612231010-odd.part"), "installed"));
    // The registry entry is what tells an installed file named "odd.part" from an unfinished copy:
    // by its ending alone it would be removed with the rest.
    Hivora::ContentRegistry registry(Hivora::ContentRegistry::DefaultPath());
    Hivora::InstalledItem item;
    item.sources = QStringList{QStringLiteral("http://127.0.0.1/odd.zip")};
    item.kind = Hivora::ContentKind::Stamp;
    item.name = QStringLiteral("odd.part");
    item.files << stamps + QStringLiteral("/2612231010-odd.part");
    registry.Put(item);
    QVERIFY(registry.Save());
    // Saves of the registry and the Transfers history that the kill cut short, where the
    // system had no unnamed files; a copy named by hand stays.
    const QString history = m_fixture.root() + QStringLiteral("/transfers.json");
    const QString registryPath = Hivora::ContentRegistry::DefaultPath();
    const QStringList leftovers{history + QStringLiteral(".aB3xYz"), registryPath + QStringLiteral(".Q9kLm2")};
    for (const QString &leftover : leftovers)
        QVERIFY(writeFile(leftover, "{\"vers"));
    // This ending has six letters after the dot, just like the two leftovers above, so the length
    // of the ending alone must not decide what is removed.
    QVERIFY(writeFile(registryPath + QStringLiteral(".backup"), "kept"));

    DownloadManager::Instance()->RemoveLeftovers();
    // The removal may go on after the call has returned, so the checks wait until the manager is
    // idle.
    WAIT_VERIFY(!DownloadManager::Instance()->IsBusy());
    QCOMPARE(tempEntries(), QStringList());
    QCOMPARE(QDir(stamps).entryList(QDir::Files), (QStringList{"2612231010-odd.part", "2612231010-old.png"}));
    for (const QString &leftover : leftovers)
        QVERIFY2(!QFileInfo::exists(leftover), qPrintable(leftover));
    QVERIFY(QFileInfo::exists(registryPath + QStringLiteral(".backup")));
    QCOMPARE(QDir(stamps + QStringLiteral("/thumbnails")).entryList(QDir::Files), QStringList());

    // The same item downloads without a question about an earlier run's file.
    const QByteArray content = noise(10 * 1024, 1);
    Served file;
    file.body = stampArchive(content);
    // Uses the same name as the "brush.zip" left in Temp above. The single message expected shows
    // that the name is free again.
    m_fixture.serve(QStringLiteral("brush.zip"), file);
    HostSpies host;
    DownloadManager::Instance()->Download(m_fixture.url(QStringLiteral("brush.zip")));
    WAIT_VERIFY(host.ended());
    QCOMPARE(host.texts(), QStringList{"Download completed."});
    QCOMPARE(readFile(host.tray.at(0).at(1).toString()), content);
}

// The class is declared in a source file, so the code that Qt's meta-object compiler generates for
// it has to be included here, after the class.
QTEST_MAIN(tst_DownloadResume)
#include "tst_downloadresume.moc"
