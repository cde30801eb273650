// Uploads leave the GUI thread: the body keeps moving while the host keeps that thread busy,
// and the upload still carries the shared manager's cookies, proxy and prompts.
#include "common/waitfor.h"
#include "uploadfixture.h"

#include "../network/networktest.h"
#include "common/testserver.h"

#include "network/backgroundnetwork.h"
#include "network/networkaccessmanager.h"
#include "network/networkcookiejar.h"
#include "transfer/uploadmanager.h"

#include <kelvara/busyload.h>

#include <QMap>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

using namespace Hivora;

namespace
{

const QString Completed = QStringLiteral("Upload completed.");

// Counts the bytes of each upload body as the site reads them, so that a test can wait for
// them on a thread that runs no event loop.
struct BodyCounter {
    std::mutex mutex;
    std::condition_variable changed;
    qint64 received = 0;
    qint64 expected = -1; // the files' bytes
    bool complete = false;

    explicit BodyCounter(qint64 files) : expected(files) {}

    void install(httplib::Server &server)
    {
        server.Post("/ajax/_kvlupx",
                    [this](const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader) {
                        (void)req;
                        {
                            const std::lock_guard<std::mutex> lock(mutex);
                            received = 0;
                            complete = false;
                        }
                        // The files' bytes, as the site's parser hands them on.
                        reader([](const httplib::MultipartFormData &) { return true; },
                               [this](const char *, size_t length) {
                                   {
                                       const std::lock_guard<std::mutex> lock(mutex);
                                       received += qint64(length);
                                       complete = received == expected;
                                   }
                                   changed.notify_all();
                                   wakeTestLoop();
                                   return true;
                               });
                        res.set_content("http://127.0.0.1:1/uploaded", "text/plain");
                    });
    }
    qint64 receivedNow()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
    // Blocks the calling thread, events and all, until the whole body is in.
    bool blockUntilComplete(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [this] { return complete; });
    }
};

} // namespace

class tst_UploadThread : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        initTestHost();
        QVERIFY(m_dir.isValid());
        m_image = m_dir.filePath(QStringLiteral("preview.jpg"));
        QVERIFY(writeFile(m_image, sampleContent(2000, 1)));
    }
    void init()
    {
        m_site = std::make_unique<TestServer>();
        m_fixture = std::make_unique<PluginFixture>();
        m_fixture->setProxy(0, QString(), 0, false, QString(), QString());
        qunsetenv("HIVORA_BETA_SITE_USERNAME");
        qunsetenv("HIVORA_BETA_SITE_PASSWORD");
    }
    void cleanup()
    {
        UploadManager::DestroyInstance();
        NetworkAccessManager::DestroyInstance();
        // After the managers: a connection they keep alive would hold the site's stop.
        m_site.reset();
        m_fixture.reset();
    }

    void bodyMovesWhileTheGuiThreadIsHeld_data();
    void bodyMovesWhileTheGuiThreadIsHeld();
    void cookiesAreTheSharedJars_data();
    void cookiesAreTheSharedJars();
    void proxiesAndPromptsAreTheSharedManagers_data();
    void proxiesAndPromptsAreTheSharedManagers();
    void proxyChangesReachTheNetworkThread();
    void shutdownWhileTheNetworkThreadWaits_data();
    void shutdownWhileTheNetworkThreadWaits();
    void shutdownFromWithinAPrompt();
    void replacedBeforeItsEndIsHeard();

private:
    QString archive(int megabytes)
    {
        QString path = m_dir.filePath(QStringLiteral("KelvaraMeshArchiveThread%1.zip").arg(megabytes));
        if (!QFileInfo::exists(path) && !writeFile(path, QByteArray(megabytes * 1024 * 1024, 'm')))
            return QString();
        return path;
    }

    QTemporaryDir m_dir;
    QString m_image;
    std::unique_ptr<PluginFixture> m_fixture;
    std::unique_ptr<TestServer> m_site;
};

void tst_UploadThread::bodyMovesWhileTheGuiThreadIsHeld_data()
{
    QTest::addColumn<bool>("held");    // the GUI thread runs no event at all until the body is in
    QTest::addColumn<QString>("busy"); // else: the host's busy load on it, "B/P"

    QTest::newRow("held until the site has it all") << true << QString();
    QTest::newRow("busy 12 ms of every 16") << false << QStringLiteral("12/16");
}

// Qt's HTTP thread asks the reply's thread for each piece of the body: with the reply on the
// GUI thread, a host that holds that thread holds the upload.
void tst_UploadThread::bodyMovesWhileTheGuiThreadIsHeld()
{
    QFETCH(bool, held);
    QFETCH(QString, busy);
    const QString mesh = archive(48);
    QVERIFY(!mesh.isEmpty());
    TestServer &site = *m_site;
    BodyCounter counter(QFileInfo(m_image).size() + QFileInfo(mesh).size());
    counter.install(site.server());
    QVERIFY(site.start());
    useLoopbackSite(site.port());
    StatusRecorder status;
    kelvara::BusyLoad load;
    int busyMs = 0;
    int periodMs = 0;
    if (!busy.isEmpty())
        QVERIFY(kelvara::BusyLoad::Parse(busy, &busyMs, &periodMs) && load.Start(busyMs, periodMs));

    UploadManager::Instance()->Upload({m_image, mesh}, 2);
    if (held) {
        // Once bytes flow, the request's cookies have been asked for: nothing more needs
        // the GUI thread until the answer.
        WAIT_VERIFY(counter.receivedNow() > 0);
        QVERIFY2(counter.blockUntilComplete(std::chrono::seconds(60)),
                 qPrintable(QStringLiteral("%1 bytes in while held").arg(counter.receivedNow())));
    }
    WAIT_VERIFY_WITH_TIMEOUT(!status.entries.isEmpty(), 60000);
    QCOMPARE(status.entries, (QList<QPair<int, QString>>{{0, Completed}}));
    QVERIFY(counter.complete);
    if (!busy.isEmpty())
        QVERIFY(load.Stretches() > 0);
}

void tst_UploadThread::cookiesAreTheSharedJars_data()
{
    QTest::addColumn<bool>("blocked"); // the site's host is on the jar's block list
    QTest::newRow("allowed") << false;
    QTest::newRow("blocked host: its cookie is refused") << true;
}

// The upload sends what the page's jar holds, and what the site sets lands there, under the
// jar's rules.
void tst_UploadThread::cookiesAreTheSharedJars()
{
    QFETCH(bool, blocked);
    TestServer &site = *m_site;
    site.server().Post("/ajax/_kvlupx", [](const httplib::Request &, httplib::Response &res) {
        res.set_header("Set-Cookie", "answered=yes; Path=/");
        res.set_content("http://127.0.0.1:1/uploaded", "text/plain");
    });
    QVERIFY(site.start());
    useLoopbackSite(site.port());
    auto *jar = qobject_cast<NetworkCookieJar *>(NetworkAccessManager::Instance()->cookieJar());
    QVERIFY(jar);
    jar->setAcceptPolicy(NetworkCookieJar::AcceptFromAnySite);
    const QUrl siteUrl = site.url(QStringLiteral("/"));
    QVERIFY(jar->setCookiesFromUrl({QNetworkCookie("session", "abc")}, siteUrl));
    if (blocked)
        jar->setBlockedHosts({QStringLiteral("127.0.0.1")});
    StatusRecorder status;

    UploadManager::Instance()->Upload({m_image}, 0);
    WAIT_VERIFY(!status.entries.isEmpty());
    QCOMPARE(status.entries.first().second, Completed);
    QCOMPARE(site.requests("/ajax/_kvlupx").size(), 1);
    QCOMPARE(site.requests("/ajax/_kvlupx").first().header("Cookie"), QByteArray("session=abc"));
    QStringList names;
    for (const QNetworkCookie &cookie : jar->cookiesForUrl(siteUrl))
        names << QString::fromLatin1(cookie.name());
    names.sort();
    QCOMPARE(names, blocked ? QStringList{"session"} : QStringList({"answered", "session"}));
}

void tst_UploadThread::proxiesAndPromptsAreTheSharedManagers_data()
{
    QTest::addColumn<QString>("proxy");     // none, http or socks5
    QTest::addColumn<QString>("proxyUser"); // what the proxy asks for (password "ppass")
    QTest::addColumn<bool>("siteAsks");     // the site wants "user:pw"
    QTest::addColumn<bool>("beta");         // the beta-site credentials are set
    QTest::addColumn<bool>("pageFirst");    // a page load through the shared manager comes first
    QTest::addColumn<QList<DialogDriver::Answer>>("prompts");
    QTest::addColumn<QStringList>("expectedPrompts"); // the start of each prompt's intro text
    QTest::addColumn<QByteArray>("sentAuthorization");

    const QList<DialogDriver::Answer> none;
    const QString proxyPrompt = QStringLiteral("<qt>Connect to proxy \"127.0.0.1\" using:</qt>");
    const QString sitePrompt = QStringLiteral("<qt>Enter username and password for ");
    const QByteArray userPw = "Basic " + QByteArray("user:pw").toBase64();

    const QList<DialogDriver::Answer> proxyAnswer{{true, QStringLiteral("puser"), QStringLiteral("ppass")}};
    const QList<DialogDriver::Answer> siteAnswer{{true, QStringLiteral("user"), QStringLiteral("pw")}};

    QTest::newRow("http proxy") << "http" << QString() << false << false << false << none << QStringList()
                                << QByteArray();
    QTest::newRow("socks5 proxy asks, user answers")
        << "socks5"
        << "puser" << false << false << false << proxyAnswer << QStringList{proxyPrompt} << QByteArray();
    QTest::newRow("site asks, beta credentials")
        << "none" << QString() << true << true << false << none << QStringList() << expectedAuthorization();
    QTest::newRow("site asks, user answers")
        << "none" << QString() << true << false << false << siteAnswer << QStringList{sitePrompt} << userPw;
    // What the user typed for the page is not asked again by the upload.
    QTest::newRow("site asks, typed for the page first")
        << "none" << QString() << true << false << true << siteAnswer << QStringList{sitePrompt} << userPw;
    QTest::newRow("socks5 proxy asks, typed for the page first")
        << "socks5"
        << "puser" << false << false << true << proxyAnswer << QStringList{proxyPrompt} << QByteArray();
}

// Proxy, beta-site credentials and prompts on the GUI thread, for a request of the network
// thread; the body goes again after a challenge.
void tst_UploadThread::proxiesAndPromptsAreTheSharedManagers()
{
    QFETCH(QString, proxy);
    QFETCH(QString, proxyUser);
    QFETCH(bool, siteAsks);
    QFETCH(bool, beta);
    QFETCH(bool, pageFirst);
    QFETCH(QList<DialogDriver::Answer>, prompts);
    QFETCH(QStringList, expectedPrompts);
    QFETCH(QByteArray, sentAuthorization);

    TestServer &site = *m_site;
    const QByteArray betaAuthorization = expectedAuthorization();
    // The parts of the last upload, as the site's parser found them.
    std::mutex partsMutex;
    QMap<QByteArray, QByteArray> parts;
    site.server().Post(
        "/ajax/_kvlupx", [&, siteAsks, betaAuthorization](const httplib::Request &req, httplib::Response &res) {
            {
                const std::lock_guard<std::mutex> lock(partsMutex);
                parts.clear();
                for (const auto &file : req.files)
                    parts.insert(QByteArray::fromStdString(file.first), QByteArray::fromStdString(file.second.content));
            }
            const QByteArray sent = QByteArray::fromStdString(req.get_header_value("Authorization"));
            if (siteAsks && sent != "Basic " + QByteArray("user:pw").toBase64() && sent != betaAuthorization) {
                res.status = 401;
                res.set_header("WWW-Authenticate", "Basic realm=\"community\"");
                return;
            }
            res.set_content("http://127.0.0.1:1/uploaded", "text/plain");
        });
    site.server().Get("/page", [siteAsks](const httplib::Request &req, httplib::Response &res) {
        if (siteAsks && QByteArray::fromStdString(req.get_header_value("Authorization")) !=
                            "Basic " + QByteArray("user:pw").toBase64()) {
            res.status = 401;
            res.set_header("WWW-Authenticate", "Basic realm=\"community\"");
            return;
        }
        res.set_content("page", "text/plain");
    });
    QVERIFY(site.start());
    useLoopbackSite(site.port());
    if (beta)
        useBetaCredentials();
    ProxyProcess proxyProcess;
    if (proxy != QLatin1String("none")) {
        const QString password = proxyUser.isEmpty() ? QString() : QStringLiteral("ppass");
        QVERIFY(proxy == QLatin1String("http") ? proxyProcess.startTinyproxy(proxyUser, password)
                                               : proxyProcess.startMicrosocks(proxyUser, password));
        m_fixture->setProxy(proxy == QLatin1String("http") ? 2 : 1, QStringLiteral("127.0.0.1"), proxyProcess.port(),
                            false, QString(), QString());
        NetworkAccessManager::Instance()->ApplyProxySettings();
    }
    StatusRecorder status;
    DialogDriver driver(prompts);
    if (pageFirst) {
        QNetworkReply *page = NetworkAccessManager::Instance()->get(QNetworkRequest(site.url(QStringLiteral("/page"))));
        WAIT_VERIFY_WITH_TIMEOUT(page->isFinished(), 20000);
        QCOMPARE(page->error(), QNetworkReply::NoError);
        delete page;
    }

    UploadManager::Instance()->Upload({m_image, archive(1)}, 2);
    WAIT_VERIFY_WITH_TIMEOUT(!status.entries.isEmpty(), 20000);
    QCOMPARE(status.entries.first().second, Completed);
    QCOMPARE(driver.introTexts.size(), expectedPrompts.size());
    QCOMPARE(driver.extraDialogs, 0);
    for (int i = 0; i < expectedPrompts.size(); ++i)
        QVERIFY2(driver.introTexts.at(i).startsWith(expectedPrompts.at(i)), qPrintable(driver.introTexts.at(i)));
    const QList<RecordedRequest> requests = site.requests("/ajax/_kvlupx");
    QVERIFY(!requests.isEmpty());
    const RecordedRequest &last = requests.last();
    if (!sentAuthorization.isEmpty())
        QCOMPARE(last.header("Authorization"), sentAuthorization);
    QFile image(m_image);
    QVERIFY(image.open(QIODevice::ReadOnly));
    {
        const std::lock_guard<std::mutex> lock(partsMutex);
        QCOMPARE(parts.keys(), (QList<QByteArray>{"f", "g"}));
        QVERIFY(parts.value("f") == image.readAll());
        QVERIFY(parts.value("g") == QByteArray(1024 * 1024, 'm'));
    }
    if (proxy == QLatin1String("http")) // tinyproxy names itself on the way
        QVERIFY2(last.header("Via").contains("tinyproxy"), last.header("Via").constData());
    else
        QVERIFY(last.header("Via").isEmpty());
}

// The preferences change the proxy once the network thread's manager exists: its next
// upload follows, and turning the proxy off goes direct again.
void tst_UploadThread::proxyChangesReachTheNetworkThread()
{
    TestServer &site = *m_site;
    site.server().Post("/ajax/_kvlupx", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("http://127.0.0.1:1/uploaded", "text/plain");
    });
    QVERIFY(site.start());
    useLoopbackSite(site.port());
    ProxyProcess proxy;
    QVERIFY(proxy.startTinyproxy());
    StatusRecorder status;
    const QList<QByteArray> expectedVia{QByteArray(), "tinyproxy", QByteArray()};
    for (int round = 0; round < 3; ++round) {
        m_fixture->setProxy(round == 1 ? 2 : 0, QStringLiteral("127.0.0.1"), proxy.port(), false, QString(), QString());
        NetworkAccessManager::Instance()->ApplyProxySettings();
        UploadManager::Instance()->Upload({m_image}, 0);
        WAIT_COMPARE(status.entries.size(), round + 1);
        QCOMPARE(status.entries.last().second, Completed);
        const QByteArray via = site.requests("/ajax/_kvlupx").value(round).header("Via");
        QVERIFY2(expectedVia.at(round).isEmpty() ? via.isEmpty() : via.contains(expectedVia.at(round)),
                 via.constData());
    }
}

void tst_UploadThread::shutdownWhileTheNetworkThreadWaits_data()
{
    QTest::addColumn<bool>("managerFirst"); // the shared manager goes before the upload manager
    QTest::addColumn<QStringList>("reported");
    QTest::newRow("upload manager first, as the plug-in does") << false << QStringList{"Upload canceled."};
    // The reply went with its manager before the upload manager heard of it: nothing to cancel.
    QTest::newRow("shared manager first") << true << QStringList();
}

// The plug-in goes while the network thread waits on the GUI thread for the request's
// cookies (which this thread, busy going, never gets to answer): the wait is answered,
// empty, and everything ends.
void tst_UploadThread::shutdownWhileTheNetworkThreadWaits()
{
    QFETCH(bool, managerFirst);
    QFETCH(QStringList, reported);
    TestServer &site = *m_site;
    site.server().Post("/ajax/_kvlupx", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("http://127.0.0.1:1/uploaded", "text/plain");
    });
    QVERIFY(site.start());
    useLoopbackSite(site.port());
    StatusRecorder status;
    QPointer<NetworkAccessManager> background = NetworkAccessManager::Instance()->Background()->Manager();
    UploadManager::Instance()->Upload({m_image, archive(48)}, 2);
    if (managerFirst) {
        NetworkAccessManager::DestroyInstance();
        // The hand-over of the reply, queued before its manager went, finds it gone.
        QCoreApplication::processEvents();
        UploadManager::DestroyInstance();
    } else {
        UploadManager::DestroyInstance();
        NetworkAccessManager::DestroyInstance();
    }
    QVERIFY(!background);
    QStringList texts;
    for (const auto &entry : qAsConst(status.entries))
        texts << entry.second;
    QCOMPARE(texts, reported);
}

// The plug-in goes from within a prompt of the network thread (its nested event loop runs
// the host's events): nothing waits for ever; the thread ends once the prompt has closed.
void tst_UploadThread::shutdownFromWithinAPrompt()
{
    TestServer &site = *m_site;
    site.server().Post("/ajax/_kvlupx", [](const httplib::Request &, httplib::Response &res) {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"community\"");
    });
    QVERIFY(site.start());
    useLoopbackSite(site.port());
    QPointer<QThread> thread = NetworkAccessManager::Instance()->Background()->Thread();
    bool shutDown = false;
    QTimer driver;
    connect(&driver, &QTimer::timeout, this, [&] {
        auto *dialog = qobject_cast<AuthenticationDialog *>(QApplication::activeModalWidget());
        if (!dialog || shutDown)
            return;
        shutDown = true;
        UploadManager::DestroyInstance();
        NetworkAccessManager::DestroyInstance();
        dialog->reject();
    });
    driver.start(10);
    UploadManager::Instance()->Upload({m_image}, 0);
    WAIT_VERIFY_WITH_TIMEOUT(shutDown, 20000);
    WAIT_VERIFY(!thread);
}

// An upload that finished while the GUI thread was held, and is replaced before that thread
// heard of it, stays quiet: only the new one reports and hands on its answer.
void tst_UploadThread::replacedBeforeItsEndIsHeard()
{
    TestServer &site = *m_site;
    std::mutex mutex;
    std::condition_variable changed;
    int requests = 0;
    bool answerFirst = false;
    bool firstEnded = false;
    site.server().Post("/ajax/_kvlupx", [&](const httplib::Request &, httplib::Response &res) {
        std::unique_lock<std::mutex> lock(mutex);
        const int number = ++requests;
        wakeTestLoop();
        // The first answer waits until the GUI thread is about to be held.
        changed.wait(lock, [&] { return number > 1 || answerFirst; });
        res.set_content("http://127.0.0.1:1/answer" + std::to_string(number), "text/plain");
    });
    QVERIFY(site.start());
    useLoopbackSite(site.port());
    StatusRecorder status;
    UploadManager *manager = UploadManager::Instance();
    QSignalSpy addresses(manager, &UploadManager::AnswerReceived);
    QObject context;
    connect(
        NetworkAccessManager::Instance()->Background()->Manager(), &QNetworkAccessManager::finished, &context,
        [&] {
            const std::lock_guard<std::mutex> lock(mutex);
            firstEnded = true;
            changed.notify_all();
        },
        Qt::DirectConnection);

    manager->Upload({m_image}, 0);
    WAIT_VERIFY([&] {
        const std::lock_guard<std::mutex> lock(mutex);
        return requests == 1;
    }());
    {
        std::unique_lock<std::mutex> lock(mutex);
        answerFirst = true;
        changed.notify_all();
        QVERIFY(changed.wait_for(lock, std::chrono::seconds(20), [&] { return firstEnded; }));
    }
    manager->Upload({m_image}, 0);
    WAIT_VERIFY(!status.entries.isEmpty());
    QCOMPARE(status.entries, (QList<QPair<int, QString>>{{0, Completed}}));
    QCOMPARE(addresses.size(), 1);
    QCOMPARE(addresses.first().first().toUrl(), QUrl(QStringLiteral("http://127.0.0.1:1/answer2")));
}

QTEST_MAIN(tst_UploadThread)
#include "tst_uploadthread.moc"
