#include "common/waitfor.h"
#include "uploadfixture.h"

#include "common/rawhttprecorder.h"
#include "common/testserver.h"

#include "browser/hivorabrowser.h"
#include "browser/webview.h"
#include "network/backgroundnetwork.h"
#include "network/networkaccessmanager.h"
#include "transfer/uploadmanager.h"

#include <QElapsedTimer>
#include <QNetworkReply>
#include <QProgressDialog>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

using namespace Hivora;

Q_DECLARE_METATYPE(PacedSite::Reads)
Q_DECLARE_METATYPE(PacedSite::Answers)

namespace
{

// Short for a test, long against a paced site's pauses and a busy machine's delays.
const int StallTimeout = 300;
const QString StalledMessage = QStringLiteral("Upload stalled: the Kelvara Community stopped answering.");

// Counts the times a widget is shown.
class ShowCounter : public QObject
{
public:
    explicit ShowCounter(QWidget *widget) { widget->installEventFilter(this); }
    int shows = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Show)
            ++shows;
        return false;
    }
};

struct SiteFile {
    std::string name;
    std::string fileName;
    std::string contentType;
    std::string content;
};

} // namespace

class tst_UploadManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void bodyAndHeaders_data();
    void bodyAndHeaders();
    void siteParserRecoversFiles();
    void unopenableFilesAreReported_data();
    void unopenableFilesAreReported();
    void completedLoadsAnswer();
    void answerBeforeFirstPageLoaded_data();
    void answerBeforeFirstPageLoaded();
    void httpErrorStatus();
    void cancelWhileSending();
    void shutdownWhileSending();
    void alreadyFailedReply();
    void replacedUploadStaysQuiet();
    void noIdleDialog();
    void stalledUploadIsEnded_data();
    void stalledUploadIsEnded();
    void movingUploadIsNotStalled_data();
    void movingUploadIsNotStalled();
    void answerIsBounded_data();
    void answerIsBounded();
    void fileChangedWhileSent_data();
    void fileChangedWhileSent();
    void replacingUploadStillStalls_data();
    void replacingUploadStillStalls();
    void dialogFollowsCommunityWindow();

private:
    QString file(const QString &name, const QByteArray &content);
    HivoraBrowser *openWindow(TestServer &server);

    // Built fresh for each test and stopped after the manager and its connections are gone
    // (a kept-alive connection would hold its thread until the server's read timeout).
    std::unique_ptr<TestServer> m_site;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QTemporaryDir> m_community;
    HivoraPreferences *m_preferences = nullptr;
};

void tst_UploadManager::initTestCase()
{
    initTestHost();
    useBetaCredentials();
}

void tst_UploadManager::init()
{
    m_site = std::make_unique<TestServer>();
    m_dir = std::make_unique<QTemporaryDir>();
    m_community = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid() && m_community->isValid());
    m_preferences = new HivoraPreferences;
    HivoraPlugin::Instance(); // the environment the services read
    HivoraPlugin::SetPreferences(m_preferences);
    m_preferences->SetCommunityFolder(m_community->path());
}

void tst_UploadManager::cleanup()
{
    if (HivoraBrowser *browser = HivoraPlugin::Browser())
        delete browser;
    UploadManager::DestroyInstance();
    NetworkAccessManager::DestroyInstance();
    HivoraPlugin::SetPreferences(nullptr);
    delete m_preferences;
    m_preferences = nullptr;
    m_site.reset();
}

QString tst_UploadManager::file(const QString &name, const QByteArray &content)
{
    const QString path = m_dir->filePath(name);
    return writeFile(path, content) ? path : QString();
}

HivoraBrowser *tst_UploadManager::openWindow(TestServer &server)
{
    auto *browser = qobject_cast<HivoraBrowser *>(
        HivoraPlugin::Instance()->CreateWindow(nullptr, QStringLiteral("Kelvara Community")));
    if (browser && !waitFor([&] { return server.requests("/hivora").size() == 1; }, 10000))
        return nullptr;
    return browser;
}

void tst_UploadManager::bodyAndHeaders_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("parts"); // how many of the files go out

    QTest::newRow("stamp: png declared image/jpeg")
        << QStringList{"brush.png"} << 0 << QByteArray("/ajax/_kvlupx?stamp") << 1;
    QTest::newRow("stencil of two paths sends the first")
        << QStringList{"a.jpg", "b.jpg"} << 1 << QByteArray("/ajax/_kvlupx?stencil") << 1;
    QTest::newRow("mesh: image and archive")
        << QStringList{"preview.jpg", "KelvaraMeshArchiveAb12Cd.zip"} << 2 << QByteArray("/ajax/_kvlupx?mesh") << 2;
    QTest::newRow("mesh kind with one path")
        << QStringList{"preview.tif"} << 2 << QByteArray("/ajax/_kvlupx?mesh") << 1;
    QTest::newRow("mesh kind with three paths")
        << QStringList{"p.jpg", "m.zip", "x.zip"} << 2 << QByteArray("/ajax/_kvlupx?mesh") << 1;
    QTest::newRow("kind 5: empty word") << QStringList{"x.jpg"} << 5 << QByteArray("/ajax/_kvlupx?") << 1;
    QTest::newRow("name with two dots") << QStringList{"holiday.photo.JPG"} << 0 << QByteArray("/ajax/_kvlupx?stamp")
                                        << 1;
    QTest::newRow("empty image") << QStringList{"empty.png"} << 0 << QByteArray("/ajax/_kvlupx?stamp") << 1;
}

// The request exactly as it goes over the wire: request line, the five headers first and in
// their order, and the body byte for byte.
void tst_UploadManager::bodyAndHeaders()
{
    QFETCH(QStringList, names);
    QFETCH(int, kind);
    QFETCH(QByteArray, target);
    QFETCH(int, parts);

    RawHttpRecorder site;
    QVERIFY(site.start());
    useLoopbackSite(site.port());

    QStringList paths;
    QList<Part> expected;
    for (int i = 0; i < names.size(); ++i) {
        const QByteArray content = names.at(i).startsWith(QLatin1String("empty"))
                                       ? QByteArray()
                                       : sampleContent(20000 + 777 * i, quint32(i + 1));
        paths << file(names.at(i), content);
        if (i < parts)
            expected.append(
                {i == 0 ? "f" : "g", names.at(i).toLatin1(), i == 0 ? "image/jpeg" : "application/zip", content});
    }
    const QByteArray body = expectedBody(expected);

    StatusRecorder status;
    UploadManager::Instance()->Upload(paths, kind);
    WAIT_COMPARE(site.requests.size(), 1);
    const RawHttpRecorder::Request request = site.requests.first();

    QCOMPARE(request.requestLine, "POST " + target + " HTTP/1.1");
    QVERIFY(request.headers.size() >= 5);
    const QList<QPair<QByteArray, QByteArray>> first5 = request.headers.mid(0, 5);
    const QList<QPair<QByteArray, QByteArray>> wanted{
        {"Host", "127.0.0.1:" + QByteArray::number(site.port())},
        {"Content-Type", "multipart/form-data; boundary=---------------------------13966343031107"},
        {"User-Agent", "Hivora 2011"},
        {"Authorization", expectedAuthorization()},
        {"Content-Length", QByteArray::number(body.size())},
    };
    QCOMPARE(first5, wanted);
    for (int i = 5; i < request.headers.size(); ++i)
        for (const auto &w : wanted)
            QVERIFY2(request.headers.at(i).first.compare(w.first, Qt::CaseInsensitive) != 0, w.first.constData());

    QCOMPARE(request.body.size(), body.size());
    QVERIFY(request.body == body);
    QVERIFY(request.body.endsWith(BoundaryLine + "--\r\n"));
    QCOMPARE(request.body.count(BoundaryLine + "--"), 1);
    WAIT_VERIFY(status.contains(0, QStringLiteral("Upload completed.")));
}

// The site's own multipart reader takes the request apart into the two files, unchanged.
void tst_UploadManager::siteParserRecoversFiles()
{
    TestServer &site = *m_site;
    std::mutex mutex;
    std::vector<SiteFile> received;
    site.server().Post("/ajax/_kvlupx", [&](const httplib::Request &request, httplib::Response &response) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto &f : request.files)
            received.push_back({f.first, f.second.filename, f.second.content_type, f.second.content});
        response.set_content("", "text/plain");
    });
    QVERIFY(site.start());
    useLoopbackSite(site.port());

    const QByteArray image = sampleContent(300000, 11);
    const QByteArray archive = sampleContent(1000001, 12);
    UploadManager::Instance()->Upload({file("shot.png", image), file("KelvaraMeshArchiveQw3rTy.zip", archive)}, 2);
    WAIT_COMPARE(site.requests("/ajax/_kvlupx").size(), 1);
    QCOMPARE(site.requests("/ajax/_kvlupx").first().target, QByteArray("/ajax/_kvlupx?mesh"));

    std::lock_guard<std::mutex> lock(mutex);
    QCOMPARE(received.size(), size_t(2));
    std::sort(received.begin(), received.end(), [](const SiteFile &a, const SiteFile &b) { return a.name < b.name; });
    QCOMPARE(received[0].name, std::string("f"));
    QCOMPARE(received[0].fileName, std::string("shot.png"));
    QCOMPARE(received[0].contentType, std::string("image/jpeg"));
    QVERIFY(QByteArray::fromStdString(received[0].content) == image);
    QCOMPARE(received[1].name, std::string("g"));
    QCOMPARE(received[1].fileName, std::string("KelvaraMeshArchiveQw3rTy.zip"));
    QCOMPARE(received[1].contentType, std::string("application/zip"));
    QVERIFY(QByteArray::fromStdString(received[1].content) == archive);
}

void tst_UploadManager::unopenableFilesAreReported_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");

    QTest::newRow("no file") << QStringList() << 0 << "Upload failed: no file was given.";
    QTest::newRow("missing image") << QStringList{"missing.png"} << 0 << "Upload failed: cannot read missing.png (";
    QTest::newRow("image is a device") << QStringList{"/dev/null"} << 1 << "Upload failed: cannot read null (";
    QTest::newRow("mesh archive that was never written") << QStringList{"p.png", "KelvaraMeshArchiveXXXXXX.zip"} << 2
                                                         << "Upload failed: cannot read KelvaraMeshArchiveXXXXXX.zip (";
}

// Nothing is sent, and the status line says why, with the error type.
void tst_UploadManager::unopenableFilesAreReported()
{
    QFETCH(QStringList, files);
    QFETCH(int, kind);
    QFETCH(QString, message);
    RawHttpRecorder site;
    QVERIFY(site.start());
    useLoopbackSite(site.port());
    StatusRecorder status;
    auto scratch = std::make_unique<QTemporaryDir>();
    const QString scratchPath = scratch->path();

    for (QString &path : files) {
        if (path == QLatin1String("p.png"))
            path = file("p.png", "png");
        else if (!path.startsWith(QLatin1Char('/')))
            path = scratchPath + QLatin1Char('/') + path;
    }
    UploadManager::Instance()->Upload(files, kind, std::move(scratch));
    // The scratch folder of an upload that could not start goes at once.
    QVERIFY(!QFileInfo::exists(scratchPath));
    QCOMPARE(status.entries.size(), 1);
    QCOMPARE(status.entries.first().first, 2);
    QVERIFY2(status.entries.first().second.startsWith(message), qPrintable(status.entries.first().second));

    // Something that does arrive marks the end of whatever the call might have sent.
    UploadManager::Instance()->Upload({file("q.png", "q")}, 0);
    WAIT_COMPARE(site.requests.size(), 1);
    QVERIFY(site.requests.first().body.contains("filename=\"q.png\""));
    WAIT_COMPARE(status.entries.size(), 2);
    QCOMPARE(status.entries.last(), qMakePair(0, QStringLiteral("Upload completed.")));
}

void tst_UploadManager::completedLoadsAnswer()
{
    TestServer &site = *m_site;
    site.server().Get("/hivora", [](const httplib::Request &, httplib::Response &response) {
        response.set_content("<html><body>home</body></html>", "text/html");
    });
    site.server().Get("/hivora/uploaded/77", [](const httplib::Request &, httplib::Response &response) {
        response.set_content("<html><body>thanks</body></html>", "text/html");
    });
    std::string answer;
    site.server().Post("/ajax/_kvlupx", [&answer](const httplib::Request &, httplib::Response &response) {
        // The answer ends at its first NUL.
        response.set_content(answer + std::string("\0trailing", 9), "text/plain");
    });
    QVERIFY(site.start());
    useLoopbackSite(site.port());
    answer = site.url(QStringLiteral("/hivora/uploaded/77")).toString().toStdString();
    HivoraBrowser *browser = openWindow(site);
    QVERIFY(browser);

    StatusRecorder status;
    auto scratch = std::make_unique<QTemporaryDir>();
    const QString scratchPath = scratch->path();
    const QString archive = scratchPath + "/KelvaraMeshArchiveZx81Pq.zip";
    QVERIFY(writeFile(archive, sampleContent(5000, 3)));
    UploadManager::Instance()->Upload({file("p.jpg", sampleContent(4000, 4)), archive}, 2, std::move(scratch));

    WAIT_COMPARE(site.requests("/hivora/uploaded/77").size(), 1);
    QCOMPARE(site.requests("/hivora/uploaded/77").first().header("User-Agent"), QByteArray("Hivora 2011"));
    QCOMPARE(status.entries, (QList<QPair<int, QString>>{{0, QStringLiteral("Upload completed.")}}));
    WAIT_VERIFY(!QFileInfo::exists(scratchPath));
    QVERIFY(!UploadManager::Instance()->ProgressDialog()->isVisible());
}

void tst_UploadManager::answerBeforeFirstPageLoaded_data()
{
    QTest::addColumn<bool>("homeHeadFirst"); // the home page's head is in before the answer

    QTest::newRow("home page not answered yet") << false;
    QTest::newRow("home page's head in, its body held") << true;
}

// The window's first page is still loading when the upload's answer comes: the answer's page
// is the one the window ends on, whatever the first load does after.
void tst_UploadManager::answerBeforeFirstPageLoaded()
{
    QFETCH(bool, homeHeadFirst);
    TestServer &site = *m_site;
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    const auto holdUntilReleased = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        released.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    };
    std::atomic<bool> homeAsked{false};
    site.server().Get("/hivora", [&](const httplib::Request &, httplib::Response &response) {
        homeAsked = true;
        wakeTestLoop();
        if (!homeHeadFirst)
            holdUntilReleased();
        response.set_chunked_content_provider("text/html", [&, homeHeadFirst](size_t, httplib::DataSink &sink) {
            if (homeHeadFirst)
                holdUntilReleased();
            const std::string page = "<html><body>home</body></html>";
            sink.write(page.data(), page.size());
            sink.done();
            return true;
        });
    });
    site.server().Get("/hivora/uploaded/5", [](const httplib::Request &, httplib::Response &response) {
        response.set_content("<html><body>thanks</body></html>", "text/html");
    });
    std::string answer;
    site.server().Post("/ajax/_kvlupx", [&answer](const httplib::Request &, httplib::Response &response) {
        response.set_content(answer, "text/plain");
    });
    QVERIFY(site.start());
    const auto releaseHome = [&] {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            release = true;
        }
        released.notify_all();
    };
    // A failed check must not leave the server's thread waiting.
    const auto releaseAtEnd = qScopeGuard(releaseHome);
    useLoopbackSite(site.port());
    const QUrl itemPage = site.url(QStringLiteral("/hivora/uploaded/5"));
    answer = itemPage.toString().toStdString();
    auto *browser = qobject_cast<HivoraBrowser *>(
        HivoraPlugin::Instance()->CreateWindow(nullptr, QStringLiteral("Kelvara Community")));
    QVERIFY(browser);
    browser->show();
    WAIT_VERIFY(homeAsked);
    QSignalSpy loaded(browser->View(), &WebView::loadFinished);

    QSignalSpy answered(UploadManager::Instance(), &UploadManager::AnswerReceived);
    UploadManager::Instance()->Upload({file("early.jpg", sampleContent(3000, 5))}, 0);
    QVERIFY(answered.wait());
    releaseHome();
    WAIT_COMPARE(site.requests("/hivora/uploaded/5").size(), 1);
    WAIT_VERIFY(!loaded.isEmpty() && loaded.last().first().toBool());
    QVERIFY(runEventsFor(200));
    QCOMPARE(browser->View()->url(), itemPage);
}

void tst_UploadManager::httpErrorStatus()
{
    TestServer &site = *m_site;
    site.server().Get("/hivora", [](const httplib::Request &, httplib::Response &response) {
        response.set_content("<html><body>home</body></html>", "text/html");
    });
    std::string answer;
    site.server().Post("/ajax/_kvlupx", [&answer](const httplib::Request &, httplib::Response &response) {
        response.status = 500;
        response.set_content(answer, "text/plain");
    });
    QVERIFY(site.start());
    useLoopbackSite(site.port());
    answer = site.url(QStringLiteral("/hivora/never")).toString().toStdString();
    QVERIFY(openWindow(site));

    StatusRecorder status;
    auto scratch = std::make_unique<QTemporaryDir>();
    const QString scratchPath = scratch->path();
    const QString archive = scratchPath + "/KelvaraMeshArchiveZx81Pq.zip";
    QVERIFY(writeFile(archive, "zip"));
    UploadManager::Instance()->Upload({file("p.jpg", "jpg"), archive}, 2, std::move(scratch));

    WAIT_COMPARE(status.entries.size(), 1);
    QCOMPARE(status.entries.first().first, 2);
    QVERIFY2(status.entries.first().second.startsWith(QLatin1String("Network Error: ")),
             qPrintable(status.entries.first().second));
    QVERIFY(status.entries.first().second.contains(QLatin1String("Internal Server Error")));
    WAIT_VERIFY(!QFileInfo::exists(scratchPath));
    QVERIFY(!status.containsText(QStringLiteral("Upload completed.")));
    QVERIFY(site.requests("/hivora/never").isEmpty());
}

// The site stops reading mid-body: the dialog comes up once the transfer has outlasted its
// minimum duration; its Cancel button ends the upload and removes the archive.
void tst_UploadManager::cancelWhileSending()
{
    RawHttpRecorder site;
    QVERIFY(site.start());
    site.setStalled(true);
    useLoopbackSite(site.port());

    UploadManager *manager = UploadManager::Instance();
    manager->SetMinimumDuration(50);
    StatusRecorder status;
    auto scratch = std::make_unique<QTemporaryDir>();
    const QString scratchPath = scratch->path();
    const QString archive = scratchPath + "/KelvaraMeshArchiveBig000.zip";
    QVERIFY(writeFile(archive, QByteArray(16 * 1024 * 1024, 'z')));
    manager->Upload({file("big.jpg", sampleContent(1000, 5)), archive}, 2, std::move(scratch));

    QProgressDialog *dialog = manager->ProgressDialog();
    WAIT_VERIFY(site.bytesReceived() > 0);
    WAIT_VERIFY_WITH_TIMEOUT(dialog->isVisible(), 10000);
    WAIT_VERIFY(dialog->labelText().startsWith(QLatin1String("Uploading big.jpg\n")));
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Kelvara Community"));

    auto *cancel = dialog->findChild<QPushButton *>();
    QVERIFY(cancel);
    cancel->click();
    QVERIFY(!dialog->isVisible());
    QCOMPARE(status.entries, (QList<QPair<int, QString>>{{0, QStringLiteral("Upload canceled.")}}));
    WAIT_VERIFY(!QFileInfo::exists(scratchPath));

    // The aborted reply's late notifications change nothing: they are all in once the site
    // has read what was sent and seen the connection close.
    site.setStalled(false);
    WAIT_VERIFY(site.connectionsClosed() == 1);
    QCoreApplication::processEvents();
    QCOMPARE(status.entries.size(), 1);
    QVERIFY(!dialog->isVisible());
}

// The plug-in's shutdown deletes the manager while an upload runs: it is canceled with its
// message, and the mesh archive's scratch folder goes.
void tst_UploadManager::shutdownWhileSending()
{
    RawHttpRecorder site;
    QVERIFY(site.start());
    site.setStalled(true);
    useLoopbackSite(site.port());
    StatusRecorder status;
    auto scratch = std::make_unique<QTemporaryDir>();
    const QString scratchPath = scratch->path();
    const QString archive = scratchPath + "/KelvaraMeshArchiveBig001.zip";
    QVERIFY(writeFile(archive, QByteArray(16 * 1024 * 1024, 'z')));
    UploadManager::Instance()->Upload({file("big.jpg", sampleContent(1000, 6)), archive}, 2, std::move(scratch));
    WAIT_VERIFY(site.bytesReceived() > 0);

    UploadManager::DestroyInstance();
    QCOMPARE(status.entries, (QList<QPair<int, QString>>{{0, QStringLiteral("Upload canceled.")}}));
    WAIT_VERIFY(!QFileInfo::exists(scratchPath));
    site.setStalled(false);
    WAIT_VERIFY(site.connectionsClosed() == 1);
    QCOMPARE(status.entries.size(), 1);
}

// A reply that has failed before it is handed over, right after a canceled upload: the
// failure is reported (the canceled state is the old upload's), nothing else happens.
void tst_UploadManager::alreadyFailedReply()
{
    RawHttpRecorder site;
    QVERIFY(site.start());
    site.setStalled(true);
    useLoopbackSite(site.port());
    UploadManager *manager = UploadManager::Instance();
    StatusRecorder status;
    manager->Upload({file("big.jpg", QByteArray(16 * 1024 * 1024, 'j'))}, 0);
    WAIT_VERIFY(site.bytesReceived() > 0);
    manager->ProgressDialog()->findChild<QPushButton *>()->click();
    QCOMPARE(status.entries, (QList<QPair<int, QString>>{{0, QStringLiteral("Upload canceled.")}}));

    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    QNetworkReply *failed =
        NetworkAccessManager::Instance()->get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port))));
    QSignalSpy finished(failed, &QNetworkReply::finished);
    QVERIFY(finished.wait(10000));
    QCOMPARE(failed->error(), QNetworkReply::ConnectionRefusedError);

    manager->SetReply(failed);
    QCOMPARE(status.entries.size(), 2);
    QCOMPARE(status.entries.at(1), qMakePair(2, QStringLiteral("Network Error: %1").arg(failed->errorString())));
    QVERIFY(!manager->ProgressDialog()->isVisible());
    // The canceled upload's connection closing is the last thing either reply can cause.
    site.setStalled(false);
    WAIT_VERIFY(site.connectionsClosed() == 1);
    QCoreApplication::processEvents();
    QCOMPARE(status.entries.size(), 2);
}

// A second upload takes over: the first one's end no longer reports, loads or hides.
void tst_UploadManager::replacedUploadStaysQuiet()
{
    RawHttpRecorder site;
    QVERIFY(site.start());
    site.setStalled(true);
    site.setResponse(200, "http://127.0.0.1:1/answer");
    useLoopbackSite(site.port());
    UploadManager *manager = UploadManager::Instance();
    StatusRecorder status;

    auto firstScratch = std::make_unique<QTemporaryDir>();
    const QString firstScratchPath = firstScratch->path();
    const QString firstArchive = firstScratchPath + "/KelvaraMeshArchiveOne111.zip";
    QVERIFY(writeFile(firstArchive, QByteArray(16 * 1024 * 1024, '1')));
    manager->Upload({file("one.jpg", "1"), firstArchive}, 2, std::move(firstScratch));
    WAIT_VERIFY(site.bytesReceived() > 0);
    manager->Upload({file("two.jpg", QByteArray(16 * 1024 * 1024, '2'))}, 0);
    manager->SetMinimumDuration(20);
    WAIT_VERIFY(manager->ProgressDialog()->isVisible());

    // Only the second is canceled; the first then runs to its end unheard.
    manager->ProgressDialog()->findChild<QPushButton *>()->click();
    site.setStalled(false);
    WAIT_COMPARE(site.requests.size(), 1);
    WAIT_VERIFY(!QFileInfo::exists(firstScratchPath));
    QCOMPARE(status.entries, (QList<QPair<int, QString>>{{0, QStringLiteral("Upload canceled.")}}));
}

// Qt's progress dialog arms itself on construction and on setValue(minimum); none of that
// may bring up a dialog while nothing is being sent.
void tst_UploadManager::noIdleDialog()
{
    RawHttpRecorder site;
    QVERIFY(site.start());
    useLoopbackSite(site.port());
    UploadManager manager(nullptr);
    ShowCounter shows(manager.ProgressDialog());
    manager.SetMinimumDuration(1);
    // Timers fire in the order they fall due: this one after the dialog's.
    QVERIFY(runEventsFor(50));
    QCOMPARE(shows.shows, 0);

    StatusRecorder status;
    manager.Upload({file("small.png", "png")}, 0);
    WAIT_VERIFY(status.contains(0, QStringLiteral("Upload completed.")));
    // Shown during the upload or not (it may outlast 1 ms), never after its end.
    const int showsDuringUpload = shows.shows;
    QVERIFY(runEventsFor(50));
    QCOMPARE(shows.shows, showsDuringUpload);
    QVERIFY(!manager.ProgressDialog()->isVisible());
}

void tst_UploadManager::stalledUploadIsEnded_data()
{
    QTest::addColumn<PacedSite::Reads>("reads");
    QTest::addColumn<PacedSite::Answers>("answers");
    QTest::addColumn<int>("archiveSize");
    QTest::addColumn<bool>("headersTimeOutFirst"); // the manager's wait for an answer's headers ends it

    // More than the system buffers: the client stops mid-body, with its dialog up.
    QTest::newRow("never read") << PacedSite::Reads::Nothing << PacedSite::Answers::Never << 16 * 1024 * 1024 << false;
    QTest::newRow("read, never answered") << PacedSite::Reads::All << PacedSite::Answers::Never << 300000 << false;
    QTest::newRow("read, never answered, headers time out")
        << PacedSite::Reads::All << PacedSite::Answers::Never << 300000 << true;
    QTest::newRow("answer's head, then nothing")
        << PacedSite::Reads::All << PacedSite::Answers::HeadOnly << 300000 << false;
}

// The site stops taking part: the upload ends as a failure with one message of its own, the
// archive goes, and the next upload goes through.
void tst_UploadManager::stalledUploadIsEnded()
{
    QFETCH(PacedSite::Reads, reads);
    QFETCH(PacedSite::Answers, answers);
    QFETCH(int, archiveSize);
    QFETCH(bool, headersTimeOutFirst);
    PacedSite site(reads, answers);
    QVERIFY(site.start());
    useLoopbackSite(site.port());
    UploadManager *manager = UploadManager::Instance();
    manager->SetMinimumDuration(20);
    manager->SetStallTimeout(headersTimeOutFirst ? 60 * 1000 : StallTimeout);
    if (headersTimeOutFirst)
        NetworkAccessManager::Instance()->SetHeaderTimeout(StallTimeout);
    ShowCounter shows(manager->ProgressDialog());
    StatusRecorder status;
    auto scratch = std::make_unique<QTemporaryDir>();
    const QString scratchPath = scratch->path();
    const QString archive = scratchPath + "/KelvaraMeshArchiveStl000.zip";
    QVERIFY(writeFile(archive, QByteArray(archiveSize, 's')));
    manager->Upload({file("stall.jpg", sampleContent(1000, 7)), archive}, 2, std::move(scratch));

    WAIT_VERIFY(!status.entries.isEmpty());
    QCOMPARE(status.entries, (QList<QPair<int, QString>>{{2, StalledMessage}}));
    QVERIFY(!manager->ProgressDialog()->isVisible());
    if (reads == PacedSite::Reads::Nothing) {
        QCOMPARE(site.bytesReceived, 0);
        QVERIFY(shows.shows > 0);
    } else {
        QCOMPARE(site.requestsRead, 1);
        // The aborted reply's late notifications are all in once the site has seen it close.
        WAIT_COMPARE(site.connectionsClosed, 1);
        QCoreApplication::processEvents();
    }
    WAIT_VERIFY(!QFileInfo::exists(scratchPath));
    QCOMPARE(status.entries.size(), 1);

    RawHttpRecorder next;
    QVERIFY(next.start());
    useLoopbackSite(next.port());
    manager->Upload({file("next.jpg", "next")}, 0);
    WAIT_COMPARE(status.entries.size(), 2);
    QCOMPARE(status.entries.last(), qMakePair(0, QStringLiteral("Upload completed.")));
    QCOMPARE(next.requests.size(), 1);
}

void tst_UploadManager::movingUploadIsNotStalled_data()
{
    QTest::addColumn<PacedSite::Reads>("reads");
    QTest::addColumn<PacedSite::Answers>("answers");
    QTest::addColumn<int>("archiveSize");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("answerPiece");
    QTest::addColumn<qint64>("announcedLength");
    QTest::addColumn<qint64>("minimumBytes"); // each stall window's share

    // What moves: the body going out, then the answer coming in.
    QTest::newRow("body read slowly") << PacedSite::Reads::Slowly << PacedSite::Answers::AtOnce << 48 * 1024 * 1024
                                      << QByteArray("http://127.0.0.1:1/answer") << 1 << qint64(-1) << qint64(1024);
    // A byte a tick is all that moves here, so the minimum is below it.
    QTest::newRow("answer trickled") << PacedSite::Reads::All << PacedSite::Answers::Slowly << 1000
                                     << "http://127.0.0.1:1/answer?" + QByteArray(14, 'x') << 1 << qint64(-1)
                                     << qint64(8);
    // Some 3 KiB a window, against the 1 KiB a window asks for.
    QTest::newRow("answer over the minimum, without a length")
        << PacedSite::Reads::All << PacedSite::Answers::Slowly << 1000
        << "http://127.0.0.1:1/answer?" + QByteArray(12 * 1024, 'x') << 256 << qint64(0) << qint64(1024);
}

// A transfer far longer than the stall time-out, never pausing that long, completes; the
// time-out ends with it.
void tst_UploadManager::movingUploadIsNotStalled()
{
    QFETCH(PacedSite::Reads, reads);
    QFETCH(PacedSite::Answers, answers);
    QFETCH(int, archiveSize);
    QFETCH(QByteArray, answer);
    QFETCH(int, answerPiece);
    QFETCH(qint64, announcedLength);
    QFETCH(qint64, minimumBytes);
    PacedSite site(reads, answers);
    site.answer = answer;
    site.answerPiece = answerPiece;
    site.announcedLength = announcedLength;
    QVERIFY(site.start());
    useLoopbackSite(site.port());
    UploadManager *manager = UploadManager::Instance();
    manager->SetStallTimeout(StallTimeout);
    manager->SetStallMinimumBytes(minimumBytes);
    StatusRecorder status;
    QSignalSpy answered(manager, &UploadManager::AnswerReceived);
    const QString image = file("slow.jpg", sampleContent(1000, 8));
    const QString archive = file("KelvaraMeshArchiveSlow00.zip", QByteArray(archiveSize, 'm'));

    QElapsedTimer clock;
    clock.start();
    manager->Upload({image, archive}, 2);
    WAIT_VERIFY(!status.entries.isEmpty());
    const qint64 took = clock.elapsed();
    QCOMPARE(status.entries, (QList<QPair<int, QString>>{{0, QStringLiteral("Upload completed.")}}));
    QCOMPARE(answered.size(), 1);
    QCOMPARE(answered.first().first().toUrl(), QUrl(QString::fromLatin1(answer)));
    QVERIFY2(took > qint64{2} * StallTimeout, qPrintable(QStringLiteral("took only %1 ms").arg(took)));

    // A time-out left running would fall due before this.
    QVERIFY(runEventsFor(StallTimeout));
    QCOMPARE(status.entries.size(), 1);
}

void tst_UploadManager::answerIsBounded_data()
{
    QTest::addColumn<PacedSite::Answers>("answers");
    QTest::addColumn<int>("answerSize"); // of AtOnce; the others send x's
    QTest::addColumn<int>("answerPiece");
    QTest::addColumn<qint64>("announcedLength");
    QTest::addColumn<QString>("message");

    const QString tooLarge = QStringLiteral("Upload failed: the Kelvara Community's answer is too large.");
    const int bound = int(UploadManager::MaxAnswerSize);
    QTest::newRow("1 GiB announced") << PacedSite::Answers::Endless << 0 << 64 * 1024 << (qint64(1) << 30) << tooLarge;
    QTest::newRow("endless, without a length")
        << PacedSite::Answers::Endless << 0 << 64 * 1024 << qint64(0) << tooLarge;
    QTest::newRow("a byte a tick, without a length")
        << PacedSite::Answers::Endless << 0 << 1 << qint64(0) << StalledMessage;
    QTest::newRow("one byte over the bound") << PacedSite::Answers::AtOnce << bound + 1 << 1 << qint64(-1) << tooLarge;
    QTest::newRow("one byte over the bound, without a length")
        << PacedSite::Answers::AtOnce << bound + 1 << 1 << qint64(0) << tooLarge;
    QTest::newRow("the bound exactly") << PacedSite::Answers::AtOnce << bound << 1 << qint64(-1)
                                       << QStringLiteral("Upload completed.");
}

// An answer larger than an address needs, or one that crawls on without an end, ends the
// upload with a message of its own, well before the site has sent it all, and the window is
// given nothing to load.
void tst_UploadManager::answerIsBounded()
{
    QFETCH(PacedSite::Answers, answers);
    QFETCH(int, answerSize);
    QFETCH(int, answerPiece);
    QFETCH(qint64, announcedLength);
    QFETCH(QString, message);
    PacedSite site(PacedSite::Reads::All, answers);
    site.answer = "http://127.0.0.1:1/" + QByteArray(qMax(0, answerSize - 19), 'a');
    QCOMPARE(site.answer.size(), answerSize ? answerSize : 19);
    site.answerPiece = answerPiece;
    site.announcedLength = announcedLength;
    QVERIFY(site.start());
    useLoopbackSite(site.port());
    UploadManager *manager = UploadManager::Instance();
    manager->SetStallTimeout(StallTimeout);
    StatusRecorder status;
    QSignalSpy answered(manager, &UploadManager::AnswerReceived);
    manager->Upload({file("answer.jpg", sampleContent(2000, 9))}, 0);

    WAIT_VERIFY(!status.entries.isEmpty());
    const bool completed = message == QLatin1String("Upload completed.");
    QCOMPARE(status.entries, (QList<QPair<int, QString>>{{completed ? 0 : 2, message}}));
    QCOMPARE(answered.size(), completed ? 1 : 0);
    QCOMPARE(site.requestsRead, 1);
    // An endless answer is ended by the client; one sent whole may have been taken in first.
    if (answers == PacedSite::Answers::Endless) {
        WAIT_COMPARE(site.connectionsClosed, 1);
        QVERIFY2(site.bytesSent < qint64(16) << 20, QByteArray::number(site.bytesSent));
    }
    // Nothing more comes of it.
    QVERIFY(runEventsFor(StallTimeout));
    QCOMPARE(status.entries.size(), 1);
    QCOMPARE(answered.size(), completed ? 1 : 0);
}

void tst_UploadManager::fileChangedWhileSent_data()
{
    QTest::addColumn<qint64>("newSize");

    QTest::newRow("cut short") << qint64(100 * 1024);
    QTest::newRow("grown") << qint64(20 * 1024 * 1024);
}

// The file is changed while the site holds the body back: the upload ends naming the file,
// not with a bare network error, and nothing else is said of it.
void tst_UploadManager::fileChangedWhileSent()
{
    QFETCH(qint64, newSize);
    RawHttpRecorder site;
    QVERIFY(site.start());
    site.setStalled(true);
    useLoopbackSite(site.port());
    UploadManager *manager = UploadManager::Instance();
    StatusRecorder status;
    QSignalSpy answered(manager, &UploadManager::AnswerReceived);
    const QString image = file("changing.jpg", QByteArray(16 * 1024 * 1024, 'c'));
    manager->Upload({image}, 0);
    WAIT_VERIFY(site.bytesReceived() > 0);
    QVERIFY(QFile::resize(image, newSize));
    site.setStalled(false);

    WAIT_VERIFY(!status.entries.isEmpty());
    QCOMPARE(status.entries, (QList<QPair<int, QString>>{
                                 {2, QStringLiteral("Upload failed: changing.jpg changed while it was being sent.")}}));
    WAIT_COMPARE(site.connectionsClosed(), 1);
    QCoreApplication::processEvents();
    QCOMPARE(status.entries.size(), 1);
    QVERIFY(answered.isEmpty());
    QVERIFY(site.requests.isEmpty());
    QVERIFY(!manager->ProgressDialog()->isVisible());
}

void tst_UploadManager::replacingUploadStillStalls_data()
{
    QTest::addColumn<PacedSite::Answers>("firstAnswers");
    // How many messages there were as each reply finished, in order.
    QTest::addColumn<QList<int>>("reportsAtEnds");

    QTest::newRow("replaced upload ends first") << PacedSite::Answers::AtOnce << QList<int>{0, 1};
    // Its answer trickles on for longer than the stall time-out, unheard.
    QTest::newRow("replaced upload still moving") << PacedSite::Answers::Slowly << QList<int>{1, 1};
}

// The stall time-out follows the upload that replaced another one: neither the replaced
// one's end nor its progress stops it.
void tst_UploadManager::replacingUploadStillStalls()
{
    QFETCH(PacedSite::Answers, firstAnswers);
    QFETCH(QList<int>, reportsAtEnds);
    PacedSite first(PacedSite::Reads::All, firstAnswers);
    first.answer = "http://127.0.0.1:1/answer?" + QByteArray(14, 'x');
    QVERIFY(first.start());
    PacedSite silent(PacedSite::Reads::All, PacedSite::Answers::Never);
    QVERIFY(silent.start());
    UploadManager *manager = UploadManager::Instance();
    manager->SetStallTimeout(StallTimeout);
    StatusRecorder status;
    QList<int> reports;
    QObject context;
    // Uploads go through the shared manager's background twin.
    connect(NetworkAccessManager::Instance()->Background()->Manager(), &QNetworkAccessManager::finished, &context,
            [&] { reports.append(status.entries.size()); });

    useLoopbackSite(first.port());
    manager->Upload({file("one.jpg", "1")}, 0);
    useLoopbackSite(silent.port());
    manager->Upload({file("two.jpg", "2")}, 0);
    WAIT_COMPARE(reports.size(), 2);
    QCOMPARE(reports, reportsAtEnds);
    QCOMPARE(status.entries, (QList<QPair<int, QString>>{{2, StalledMessage}}));
    QCOMPARE(first.requestsRead, 1);
    QCOMPARE(silent.requestsRead, 1);
}

// The plug-in object tells the manager as the community window opens and goes: the dialog
// is over the window while it is open, over the host's after, and a window of its own once
// the host's goes with the community window in it; it stays shown and its Cancel cancels.
void tst_UploadManager::dialogFollowsCommunityWindow()
{
    TestServer &home = *m_site;
    home.server().Get("/hivora", [](const httplib::Request &, httplib::Response &response) {
        response.set_content("<html><body>home</body></html>", "text/html");
    });
    QVERIFY(home.start());
    RawHttpRecorder site;
    QVERIFY(site.start());
    site.setStalled(true);
    auto *hostWindow = new QWidget;
    QPointer<QWidget> hostGuard(hostWindow);
    const auto deleteHost = qScopeGuard([&hostGuard] { delete hostGuard.data(); });
    hostWindow->show();
    const auto openCommunity = [&] {
        useLoopbackSite(home.port());
        auto *browser = qobject_cast<HivoraBrowser *>(
            HivoraPlugin::Instance()->CreateWindow(hostWindow, QStringLiteral("Kelvara Community")));
        if (browser)
            browser->show();
        return browser;
    };
    const auto verifyOver = [](QWidget *dialog, QWidget *window) {
        QCOMPARE(dialog->parentWidget(), window);
        QCOMPARE(dialog->windowType(), Qt::Dialog);
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->windowHandle()->transientParent(), window ? window->windowHandle() : nullptr);
    };

    QPointer<HivoraBrowser> browser = openCommunity();
    QVERIFY(browser);
    WAIT_COMPARE(home.requests("/hivora").size(), 1);
    useLoopbackSite(site.port());
    UploadManager *manager = UploadManager::Instance();
    manager->SetMinimumDuration(0);
    StatusRecorder status;
    manager->Upload({file("big.jpg", QByteArray(16 * 1024 * 1024, 'j'))}, 0);
    QPointer<QProgressDialog> dialog = manager->ProgressDialog();
    WAIT_VERIFY(site.bytesReceived() > 0);
    WAIT_VERIFY(dialog->isVisible());
    verifyOver(dialog, browser);
    if (QTest::currentTestFailed())
        return;

    // Closed as the user closes it: rejected, then deleted later.
    browser->close();
    WAIT_VERIFY(!browser);
    QVERIFY(dialog);
    verifyOver(dialog, hostWindow);
    if (QTest::currentTestFailed())
        return;

    browser = openCommunity();
    QVERIFY(browser);
    verifyOver(dialog, browser);
    if (QTest::currentTestFailed())
        return;
    delete hostWindow;
    QVERIFY(!browser);
    QVERIFY(dialog);
    verifyOver(dialog, nullptr);
    if (QTest::currentTestFailed())
        return;

    dialog->findChild<QPushButton *>()->click();
    QCOMPARE(status.entries, (QList<QPair<int, QString>>{{0, QStringLiteral("Upload canceled.")}}));
    QVERIFY(!dialog->isVisible());
    site.setStalled(false);
    WAIT_VERIFY(site.connectionsClosed() == 1);
}

HIVORA_WINDOW_TEST_MAIN(tst_UploadManager)
#include "tst_uploadmanager.moc"
