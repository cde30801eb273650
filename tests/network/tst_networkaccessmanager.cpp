/*
 * Checks the plug-in's network access manager against real servers and proxies: how proxy
 * preferences map to a Qt proxy, how long the shared instance and its cookie jar live, when
 * credentials are prompted for, the header time-out, redirects, and the limit on cookies per
 * domain. Tests either build a local manager after setting the preferences, or use the shared
 * Instance() and destroy it to start from an empty jar. Replies are children of their manager, so
 * a scoped reply has to be reset before DestroyInstance(). Server handlers run in other threads
 * and meet the test only through the server's record and the hold.
 */
#include "network/constants.h"
#include "network/networkaccessmanager.h"
#include "network/networkcookiejar.h"

#include "common/rawhttprecorder.h"
#include "common/testhost.h"
#include "common/testserver.h"
#include "common/waitfor.h"
#include "networktest.h"

#include <QBuffer>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QtTest>

#include <chrono>
#include <condition_variable>
#include <mutex>

using Hivora::NetworkAccessManager;

namespace
{
// Sends a GET and waits for its end.
QNetworkReply *get(QNetworkAccessManager *manager, const QUrl &url)
{
    // The caller owns the reply. It comes back even when the 20 s ran out, so a caller that cares
    // has to check isFinished() or the error.
    QNetworkReply *reply = manager->get(QNetworkRequest(url));
    // The spy is in place before events run, and a reply that is finished already skips the wait:
    // its signal would not come again, and the wait would last the full 20 s.
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished())
        finished.wait(20000);
    return reply;
}

// Set-Cookie headers of one answer: well past a domain's limit. No more: Qt's reply reads the
// whole Set-Cookie list again at each of them before the jar sees any (tst_cookiejar stores
// 10,000 of one answer).
const int ManyCookies = 1000;

// Short, so that a test sees a reply aborted soon.
const int HeaderTimeout = 400;
// For replies that must outlast it: ample for a loaded machine's loopback answers, which
// must each come within it.
const int RunningHeaderTimeout = 1000;

// A body held back by the server until the test lets it go; never longer than 10 s, so a
// failing test cannot hang the server's shutdown.
class Hold
{
public:
    // Called in a server thread. The predicate covers a release that came before the wait as well
    // as a wake-up without one.
    void wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_released; });
    }
    // Stays in force for later waits until reset() is called, so the order of release and wait
    // does not matter.
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    // Has to run before a request that is meant to be held, because a release by an earlier row
    // would let its body straight through.
    void reset()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = false;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Read and written only under m_mutex, as the test and the server use it from different
    // threads.
    bool m_released = false;
};

// Answers the first authentication prompt only after the given time, with these credentials.
class SlowPromptAnswer : public QObject
{
public:
    // Polls for the prompt because the code that opens a modal dialog does not return until it
    // closes. Timers still fire in the dialog's own event loop, so the answer can be given from
    // there.
    SlowPromptAnswer(int delay, const QString &user, const QString &password)
    {
        m_poll.setInterval(10);
        // The lambda captures this but needs no context object: the timer is a member, and the
        // connection ends with it.
        QObject::connect(&m_poll, &QTimer::timeout, [this, delay, user, password] {
            auto *dialog = qobject_cast<Hivora::AuthenticationDialog *>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            // Stopped at the first sight of the dialog. Otherwise the next ticks, 10 ms apart,
            // would count the same prompt again and answer it more than once.
            m_poll.stop();
            ++prompts;
            // The dialog may be closed and deleted while the delay runs, for example when the
            // request is aborted, so it is checked again before use.
            QPointer<Hivora::AuthenticationDialog> guard(dialog);
            // This shot can outlive the helper object, so it captures copies of the credentials
            // and not this.
            QTimer::singleShot(delay, [guard, user, password] {
                if (!guard)
                    return;
                guard->UserNameField()->setText(user);
                guard->PasswordField()->setText(password);
                guard->accept();
            });
        });
        m_poll.start();
    }
    int prompts = 0;

private:
    QTimer m_poll;
};
} // namespace

class tst_NetworkAccessManager : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        initTestHost();
        m_fixture.reset(new PluginFixture);
        m_server.server().Get("/hello", [](const httplib::Request &req, httplib::Response &res) {
            // Repeats the Via header, which a proxy adds on the way. A direct request gets "hello
            // " with nothing after the space, and that is how tests tell the two routes apart.
            res.set_content("hello " + req.get_header_value("Via"), "text/plain");
        });
        m_server.server().Get("/login", [](const httplib::Request &, httplib::Response &res) {
            // The first cookie has no lifetime and ends with the session; the second has Max-Age
            // and is meant to be kept on disk. The test of persistence relies on this difference.
            res.set_header("Set-Cookie", "session=s1; Path=/; HttpOnly");
            res.set_header("Set-Cookie", "remember=r1; Path=/; Max-Age=3600; HttpOnly");
            res.set_content("logged in", "text/plain");
        });
        // Cookies <name><first> to <name><first + count - 1>.
        m_server.server().Get("/many-cookies", [](const httplib::Request &req, httplib::Response &res) {
            const std::string name = req.get_param_value("name");
            const int first = std::stoi(req.get_param_value("first"));
            const int count = std::stoi(req.get_param_value("count"));
            // One Set-Cookie header for each cookie, so count is also the number of header fields
            // the client has to parse, besides the usual ones.
            for (int i = first; i < first + count; ++i)
                res.set_header("Set-Cookie", name + std::to_string(i) + "=v; Path=/");
            res.set_content("many", "text/plain");
        });
        m_server.server().Get("/check", [](const httplib::Request &req, httplib::Response &res) {
            // Sends back the Cookie header as the body, so a test can read exactly what the jar
            // gave out for this address.
            res.set_content(req.get_header_value("Cookie"), "text/plain");
        });
        m_server.server().Get("/redirect", [](const httplib::Request &req, httplib::Response &res) {
            res.set_redirect(req.get_param_value("to"));
        });
        // "user:secret" in Basic.
        m_server.server().Get("/private", [](const httplib::Request &req, httplib::Response &res) {
            if (req.get_header_value("Authorization") != "Basic dXNlcjpzZWNyZXQ=") {
                // The challenge is what makes Qt ask for credentials; a 401 without it would
                // simply fail.
                res.status = 401;
                res.set_header("WWW-Authenticate", "Basic realm=\"site\"");
                return;
            }
            res.set_content("private", "text/plain");
        });
        // The headers and a first piece at once, the rest once the test lets it go.
        m_server.server().Get("/held", [this](const httplib::Request &, httplib::Response &res) {
            res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink &sink) {
                // The first call sends the opening piece and returns, so the headers and "first "
                // are out before the second call blocks.
                if (offset == 0)
                    return sink.write("first ", 6);
                // Blocks a server thread, not the test's, until release() or the 10 s bound.
                m_hold.wait();
                sink.write("rest", 4);
                sink.done();
                return true;
            });
        });
        QVERIFY(m_server.start());
    }
    // Runs before each test function and each data row, so proxy settings of one row never reach
    // the next. Managers that exist already are not the concern here: tests set their own up.
    void init() { m_fixture->setProxy(0, QString(), 0, false, QString(), QString()); }
    void cleanupTestCase()
    {
        NetworkAccessManager::DestroyInstance();
        m_server.stop();
        m_fixture.reset();
    }

    // Each row gives the preference values and the Qt proxy expected from them. In the rows type 1
    // gives SOCKS5 and 2 gives HTTP, while 0 and unknown values give the default proxy.
    void proxyMapping_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("host");
        QTest::addColumn<unsigned>("port");
        QTest::addColumn<bool>("auth");
        QTest::addColumn<int>("expectedType");
        QTest::addColumn<QString>("expectedHost");
        QTest::addColumn<int>("expectedPort");
        QTest::addColumn<QString>("expectedUser");

        const QString h = QStringLiteral("proxy.test");
        const QString none;
        QTest::newRow("off, with values entered")
            << 0 << h << 3128u << true << int(QNetworkProxy::DefaultProxy) << none << 0 << none;
        QTest::newRow("SOCKS5, empty host and port 0") << 1 << none << 0u << false << int(QNetworkProxy::Socks5Proxy)
                                                       << QStringLiteral("127.0.0.1") << 1080 << none;
        QTest::newRow("HTTP, empty host and port 0")
            << 2 << none << 0u << false << int(QNetworkProxy::HttpProxy) << QStringLiteral("127.0.0.1") << 1080 << none;
        QTest::newRow("SOCKS5 with values")
            << 1 << h << 9050u << false << int(QNetworkProxy::Socks5Proxy) << h << 9050 << none;
        QTest::newRow("HTTP with values")
            << 2 << h << 3128u << false << int(QNetworkProxy::HttpProxy) << h << 3128 << none;
        QTest::newRow("HTTP with authentication")
            << 2 << h << 3128u << true << int(QNetworkProxy::HttpProxy) << h << 3128 << QStringLiteral("user");
        QTest::newRow("SOCKS5 with authentication")
            << 1 << h << 1081u << true << int(QNetworkProxy::Socks5Proxy) << h << 1081 << QStringLiteral("user");
        // A number outside the known ones must behave as off and drop the host, port and user
        // entered with it.
        QTest::newRow("unknown type") << 7 << h << 3128u << true << int(QNetworkProxy::DefaultProxy) << none << 0
                                      << none;
    }
    void proxyMapping()
    {
        QFETCH(int, type);
        QFETCH(QString, host);
        QFETCH(unsigned, port);
        QFETCH(bool, auth);
        QFETCH(int, expectedType);
        QFETCH(QString, expectedHost);
        QFETCH(int, expectedPort);
        QFETCH(QString, expectedUser);

        m_fixture->setProxy(type, host, port, auth, QStringLiteral("user"), QStringLiteral("secret"));
        // Built after the preferences are set, because the test calls nothing else that would
        // apply them.
        NetworkAccessManager manager;
        const QNetworkProxy proxy = manager.proxy();
        QCOMPARE(int(proxy.type()), expectedType);
        QCOMPARE(proxy.hostName(), expectedHost);
        QCOMPARE(int(proxy.port()), expectedPort);
        QCOMPARE(proxy.user(), expectedUser);
        // The preferences hold a user and a password in each row, so an empty expected user also
        // means that the password must not leak into the proxy.
        QCOMPARE(proxy.password(), expectedUser.isEmpty() ? QString() : QStringLiteral("secret"));
        // Compares the whole object, which also catches a field the single checks above leave out.
        if (expectedType == QNetworkProxy::DefaultProxy)
            QCOMPARE(proxy, QNetworkProxy());
    }

    void instanceAndCookieJar()
    {
        // An earlier test may have left a shared instance; without this, first could be an old
        // manager with a used jar.
        NetworkAccessManager::DestroyInstance();
        NetworkAccessManager *first = NetworkAccessManager::Instance();
        QCOMPARE(NetworkAccessManager::Instance(), first);
        QCOMPARE(first->parent(), nullptr); // no browser window exists
        auto *jar = qobject_cast<Hivora::NetworkCookieJar *>(first->cookieJar());
        QVERIFY(jar);
        QCOMPARE(jar->parent(), first);
        // Clears itself when the jar is deleted, so the check below never touches freed memory.
        QPointer<Hivora::NetworkCookieJar> guard(jar);
        NetworkAccessManager::DestroyInstance();
        QVERIFY(!guard); // the jar goes with its manager
        NetworkAccessManager *second = NetworkAccessManager::Instance();
        auto *secondJar = qobject_cast<Hivora::NetworkCookieJar *>(second->cookieJar());
        QVERIFY(secondJar);
        // Fetching the manager alone must not read the cookie file; a fresh jar starts unloaded.
        QVERIFY(!secondJar->isLoaded());
        NetworkAccessManager::DestroyInstance();
    }

    void persistentCookiesOutliveTheManager()
    {
        // Closing the browser window destroys the shared manager and its jar; the next
        // manager's jar reads the file again, as a restart of the host would.
        NetworkAccessManager::DestroyInstance();
        QScopedPointer<QNetworkReply> reply(
            get(NetworkAccessManager::Instance(), m_server.url(QStringLiteral("/login"))));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        reply.reset(get(NetworkAccessManager::Instance(), m_server.url(QStringLiteral("/check"))));
        // Within one manager's life both cookies are sent, the session one included.
        QCOMPARE(reply->readAll(), QByteArray("session=s1; remember=r1"));
        // The manager owns its replies as children. Were the reply still held here, destroying the
        // manager would delete it and the scoped pointer would delete it a second time.
        reply.reset();
        NetworkAccessManager::DestroyInstance();
        QVERIFY(QFileInfo::exists(m_fixture->cookiesFile()));

        reply.reset(get(NetworkAccessManager::Instance(), m_server.url(QStringLiteral("/check"))));
        // Only the cookie with a lifetime survives. The session cookie is gone with the old jar,
        // as it would be after a restart.
        QCOMPARE(reply->readAll(), QByteArray("remember=r1"));
        reply.reset();
        NetworkAccessManager::DestroyInstance();
    }

    void proxyPreferenceEventCreatesTheManager()
    {
        NetworkAccessManager::DestroyInstance();
        Hivora::HivoraPreferences *preferences = m_fixture->preferences;
        // Goes through the preference's own edit, not the fixture's helper, and no manager exists
        // at this moment.
        preferences->ProxyTypePreference().Attr().Edit(QStringLiteral("2"));
        NetworkAccessManager *manager = NetworkAccessManager::Instance();
        QCOMPARE(manager->parent(), nullptr);
        QCOMPARE(manager->proxy().type(), QNetworkProxy::HttpProxy);
        // The port was left unset, so the fallback of 1080 applies.
        QCOMPARE(manager->proxy().port(), quint16(1080));
        // An edit reaches the living manager by itself: the test never calls ApplyProxySettings,
        // and the instance stays the same object.
        preferences->ProxyPortPreference().Attr().Edit(QStringLiteral("8080"));
        QCOMPARE(NetworkAccessManager::Instance(), manager);
        QCOMPARE(manager->proxy().port(), quint16(8080));
        preferences->ProxyTypePreference().Attr().Edit(QStringLiteral("0"));
        QCOMPARE(manager->proxy(), QNetworkProxy());
        NetworkAccessManager::DestroyInstance();
    }

    void throughRealProxies_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("proxyUser");      // what the proxy asks for
        QTest::addColumn<QString>("preferenceUser"); // what the preferences hold (password "pw")
        QTest::addColumn<QString>("preferencePassword");
        QTest::addColumn<QList<DialogDriver::Answer>>("prompts");
        QTest::addColumn<int>("expectedError");
        QTest::addColumn<QStringList>("expectedPrompts"); // the start of each prompt's intro text

        const QList<DialogDriver::Answer> none;
        // One answer that rejects the dialog; the two empty strings are the user and password that
        // are not typed.
        const QList<DialogDriver::Answer> cancel{{false, {}, {}}};
        const int ok = QNetworkReply::NoError;
        const int proxyAuth = QNetworkReply::ProxyAuthenticationRequiredError;
        const QString user = QStringLiteral("puser");
        const QString pw = QStringLiteral("ppass");
        const QString proxyPrompt = QStringLiteral("<qt>Connect to proxy \"127.0.0.1\" using:</qt>");
        // Four rows for each kind, with the kind in the row's name. The rows after the loop are
        // for cases where the two proxies behave differently or need more than one prompt.
        for (const QString &kind : {QStringLiteral("http"), QStringLiteral("socks5")}) {
            const QByteArray k = kind.toLatin1();
            QTest::newRow(k + ", no authentication")
                << kind << QString() << QString() << QString() << none << ok << QStringList();
            QTest::newRow(k + ", credentials from the preferences")
                << kind << user << user << pw << none << ok << QStringList();
            QTest::newRow(k + ", no credentials, prompt cancelled")
                << kind << user << QString() << QString() << cancel << proxyAuth << QStringList{proxyPrompt};
            QTest::newRow(k + ", no credentials, right ones typed")
                << kind << user << QString() << QString() << QList<DialogDriver::Answer>{{true, user, pw}} << ok
                << QStringList{proxyPrompt};
        }
        QTest::newRow("socks5, wrong credentials, prompt cancelled")
            << QStringLiteral("socks5") << user << user << QStringLiteral("wrong") << cancel << proxyAuth
            << QStringList{proxyPrompt};
        QTest::newRow("socks5, wrong credentials, right ones typed")
            << QStringLiteral("socks5") << user << user << QStringLiteral("wrong")
            << QList<DialogDriver::Answer>{{true, user, pw}} << ok << QStringList{proxyPrompt};
        // Wrong credentials typed into the prompt must lead to a second prompt and not to a silent
        // failure, hence two answers and two expected texts.
        QTest::newRow("socks5, wrong ones typed, then cancelled")
            << QStringLiteral("socks5") << user << QString() << QString()
            << QList<DialogDriver::Answer>{{true, user, QStringLiteral("x")}, {false, {}, {}}} << proxyAuth
            << QStringList{proxyPrompt, proxyPrompt};
        // tinyproxy refuses wrong proxy credentials with a 401 challenge, which reaches the
        // site prompt; cancelling it ends the request.
        QTest::newRow("http, wrong credentials, prompt cancelled")
            << QStringLiteral("http") << user << user << QStringLiteral("wrong") << cancel
            << int(QNetworkReply::AuthenticationRequiredError) << QStringList{QStringLiteral("<qt>Enter username")};
    }
    void throughRealProxies()
    {
        QFETCH(QString, kind);
        QFETCH(QString, proxyUser);
        QFETCH(QString, preferenceUser);
        QFETCH(QString, preferencePassword);
        QFETCH(QList<DialogDriver::Answer>, prompts);
        QFETCH(int, expectedError);
        QFETCH(QStringList, expectedPrompts);

        ProxyProcess proxy;
        // Has to match the password the rows type or store as the right one, "ppass". An empty
        // user starts the proxy without authentication.
        const QString proxyPassword = proxyUser.isEmpty() ? QString() : QStringLiteral("ppass");
        QVERIFY(kind == QLatin1String("http") ? proxy.startTinyproxy(proxyUser, proxyPassword)
                                              : proxy.startMicrosocks(proxyUser, proxyPassword));
        // Authentication is switched on only where the row stores a user. For the other rows that
        // need credentials, the prompt is the sole source.
        m_fixture->setProxy(kind == QLatin1String("http") ? 2 : 1, QStringLiteral("127.0.0.1"), proxy.port(),
                            !preferenceUser.isEmpty(), preferenceUser, preferencePassword);
        // Declared before the reply, so the reply is deleted first when the function ends.
        NetworkAccessManager manager;
        // Must exist before the request starts, because prompts open while get() is waiting and
        // nobody else would close them.
        DialogDriver driver(prompts);
        QScopedPointer<QNetworkReply> reply(get(&manager, m_server.url(QStringLiteral("/hello"))));
        QVERIFY(reply->isFinished());
        QCOMPARE(int(reply->error()), expectedError);
        // The sizes are compared first, which keeps at(i) in the loop below within range. Dialogs
        // beyond the prepared answers are counted apart and must be none.
        QCOMPARE(driver.introTexts.size(), expectedPrompts.size());
        QCOMPARE(driver.extraDialogs, 0);
        for (int i = 0; i < expectedPrompts.size(); ++i)
            QVERIFY2(driver.introTexts.at(i).startsWith(expectedPrompts.at(i)), qPrintable(driver.introTexts.at(i)));
        if (expectedError == QNetworkReply::NoError) {
            const QByteArray body = reply->readAll();
            QVERIFY2(body.startsWith("hello"), body.constData());
            if (kind == QLatin1String("http")) // tinyproxy names itself on the way
                QVERIFY2(body.contains("tinyproxy"), body.constData());
        }
        // The proxy really is in the way: without it the same manager gets nowhere.
        proxy.stop();
        // The new request runs to its end before reset() deletes the old reply, since the argument
        // is evaluated first.
        reply.reset(get(&manager, m_server.url(QStringLiteral("/hello"))));
        QVERIFY(reply->error() != QNetworkReply::NoError);
    }

    void offAfterHttpGoesDirect()
    {
        ProxyProcess proxy;
        QVERIFY(proxy.startTinyproxy());
        m_fixture->setProxy(2, QStringLiteral("127.0.0.1"), proxy.port(), false, QString(), QString());
        NetworkAccessManager manager;
        QScopedPointer<QNetworkReply> reply(get(&manager, m_server.url(QStringLiteral("/hello"))));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QVERIFY(reply->readAll().contains("tinyproxy"));

        m_fixture->setProxy(0, QStringLiteral("127.0.0.1"), proxy.port(), false, QString(), QString());
        // The preferences changed behind an existing manager, which is told here to read them
        // again.
        manager.ApplyProxySettings();
        // The proxy is stopped before the second request, so success is possible only on a direct
        // way to the server.
        proxy.stop();
        reply.reset(get(&manager, m_server.url(QStringLiteral("/hello"))));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        // Nothing follows the space, so no Via header was added.
        QCOMPARE(reply->readAll(), QByteArray("hello "));
    }

    // Headers that do not complete in time end the reply, whatever bytes keep coming.
    void headersTimeOut_data()
    {
        QTest::addColumn<int>("answer"); // RawHttpRecorder::Answer
        QTest::addColumn<bool>("redirected");
        QTest::addColumn<QByteArray>("body"); // null: a GET

        // Kept as int because the column is one; the test casts it back to the enum.
        const int endless = int(RawHttpRecorder::Answer::EndlessHeader);
        const int none = int(RawHttpRecorder::Answer::None);
        QTest::newRow("header line without end") << endless << false << QByteArray();
        QTest::newRow("no answer at all") << none << false << QByteArray();
        QTest::newRow("redirected to a site that never answers") << none << true << QByteArray();
        QTest::newRow("post, header line without end") << endless << false << QByteArray("name=value");
        QTest::newRow("post, no answer after the body") << none << false << QByteArray(256 * 1024, 'b');
    }
    void headersTimeOut()
    {
        QFETCH(int, answer);
        QFETCH(bool, redirected);
        QFETCH(QByteArray, body);

        RawHttpRecorder site;
        QVERIFY(site.start());
        site.setAnswer(RawHttpRecorder::Answer(answer));
        NetworkAccessManager manager;
        QCOMPARE(manager.HeaderTimeout(), 30000);
        // Set before the request is started, so that it holds for the reply under test.
        manager.SetHeaderTimeout(HeaderTimeout);

        const QString silent = QStringLiteral("http://127.0.0.1:%1/silent").arg(site.port());
        // In the redirected row the first server answers properly and the second stays silent, so
        // headers received for the redirect must not switch the time-out off for the next hop.
        QNetworkRequest request(redirected ? m_server.url(QStringLiteral("/redirect?to=") + silent) : QUrl(silent));
        // The manager does not follow redirects unless the request asks for it, and without this
        // the redirected row would finish with a plain 302.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
        // Works directly on the row's body, so it must outlive the reply; the reply is declared
        // later and goes first.
        QBuffer upload(&body);
        upload.open(QIODevice::ReadOnly);
        QElapsedTimer clock;
        clock.start();
        // A null body means GET. An empty but non-null one would be posted, so the rows use
        // QByteArray() for GET.
        QScopedPointer<QNetworkReply> reply(body.isNull() ? manager.get(request) : manager.post(request, &upload));
        QSignalSpy finished(reply.data(), &QNetworkReply::finished);
        QVERIFY(finished.wait(20000));
        const qint64 elapsed = clock.elapsed();
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
        // The error code alone does not tell a time-out from any other abort; this query does.
        QVERIFY(NetworkAccessManager::HeadersTimedOut(reply.data()));
        // A coarse timer may fire up to 5 % early.
        QVERIFY2(elapsed >= HeaderTimeout * 9 / 10, QByteArray::number(elapsed));
        // One request only: the ended one is not sent again. For the post rows, the body must have
        // arrived whole before the time ran out.
        QCOMPARE(site.requests.size(), 1);
        QCOMPARE(site.requests.first().body, body.isNull() ? QByteArray() : body);
        // More than 8 KiB of header came in while the clock ran, so the limit counts time to
        // complete headers and is not renewed by arriving bytes.
        if (answer == int(RawHttpRecorder::Answer::EndlessHeader))
            QVERIFY2(site.bytesSent() > qint64(8) * 1024, QByteArray::number(site.bytesSent()));
        // Ended, not only reported: the connection goes, and with it the endless header.
        WAIT_COMPARE(site.connectionsClosed(), 1);
    }

    // A reply whose headers are in, or that waits on its body's way out or on a prompt the
    // user has open, runs past the time-out.
    void answeredRepliesRun_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("headers at once, body held past the time-out") << QStringLiteral("held body");
        QTest::newRow("redirect followed to an answer") << QStringLiteral("redirect");
        QTest::newRow("upload stalled past the time-out, then answered") << QStringLiteral("stalled upload");
        QTest::newRow("site password prompt open past the time-out") << QStringLiteral("prompt");
    }
    void answeredRepliesRun()
    {
        QFETCH(QString, kind);
        NetworkAccessManager manager;
        // Set for the three managers' cases alike; the waits below last twice as long, 2000 ms, so
        // a time-out that was not lifted would surely have struck.
        manager.SetHeaderTimeout(RunningHeaderTimeout);
        RawHttpRecorder site;
        QVERIFY(site.start());
        site.setResponse(200, "uploaded");
        // A former row leaves the hold released, and the body would then not be held.
        m_hold.reset();
        QScopedPointer<SlowPromptAnswer> prompt;
        const QByteArray upload(16 * 1024 * 1024, 'u'); // more than the socket buffers hold
        QBuffer uploadBody;
        // The content is set while the buffer is closed, as QBuffer does not take it once open.
        uploadBody.setData(upload);
        uploadBody.open(QIODevice::ReadOnly);

        QNetworkReply *started = nullptr;
        QByteArray expected;
        if (kind == QLatin1String("held body")) {
            started = manager.get(QNetworkRequest(m_server.url(QStringLiteral("/held"))));
            expected = "first rest";
        } else if (kind == QLatin1String("redirect")) {
            QNetworkRequest request(m_server.url(QStringLiteral("/redirect?to=/hello")));
            request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
            started = manager.get(request);
            expected = "hello ";
        } else if (kind == QLatin1String("stalled upload")) {
            // Stalled before the post starts, so the upload fills the socket buffers and stops
            // there, still unfinished.
            site.setStalled(true);
            QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/up").arg(site.port())));
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
            started = manager.post(request, &uploadBody);
            expected = "uploaded";
        } else {
            // Starts polling before the request, and answers only 2000 ms after the prompt is
            // seen, twice the time-out.
            prompt.reset(
                new SlowPromptAnswer(RunningHeaderTimeout * 2, QStringLiteral("user"), QStringLiteral("secret")));
            started = manager.get(QNetworkRequest(m_server.url(QStringLiteral("/private"))));
            expected = "private";
        }
        QScopedPointer<QNetworkReply> reply(started);
        QSignalSpy finished(reply.data(), &QNetworkReply::finished);

        if (kind == QLatin1String("held body")) {
            // This signal tells that headers are in, so the 2000 ms that follow are spent waiting
            // on the body alone.
            QSignalSpy headers(reply.data(), &QNetworkReply::metaDataChanged);
            QVERIFY(headers.wait(10000));
            QVERIFY(runEventsFor(RunningHeaderTimeout * 2));
            QVERIFY(!reply->isFinished());
            m_hold.release();
        } else if (kind == QLatin1String("stalled upload")) {
            // Makes sure the upload is really under way before the stall is timed; otherwise the
            // wait might only cover connecting.
            WAIT_VERIFY(site.bytesReceived() > 0);
            QVERIFY(runEventsFor(RunningHeaderTimeout * 2));
            QVERIFY(!reply->isFinished());
            site.setStalled(false);
        }
        // The reply may have finished while events ran above, so the spy's count is looked at
        // before waiting for a signal that would not come again.
        QVERIFY(finished.count() == 1 || finished.wait(20000));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QVERIFY(!NetworkAccessManager::HeadersTimedOut(reply.data()));
        QCOMPARE(reply->readAll(), expected);
        if (prompt)
            QCOMPARE(prompt->prompts, 1);
        // The whole 16 MiB arrived, so the stall held the upload back without cutting it short.
        if (kind == QLatin1String("stalled upload"))
            QCOMPARE(site.requests.first().body.size(), upload.size());
        m_hold.release();
    }

    // A real answer that sets more cookies than a domain may keep: the newest stay, as each
    // came, and the next request carries those alone.
    // Qt 6 follows redirects unless told otherwise, Qt 5 does not: the plug-in's managers keep
    // Qt 5's way on both, and a request that wants to follow says so.
    void redirectsOnlyWhereAsked_data()
    {
        QTest::addColumn<bool>("asksToFollow");
        QTest::newRow("request that does not ask") << false;
        QTest::newRow("request that follows") << true;
    }
    void redirectsOnlyWhereAsked()
    {
        QFETCH(bool, asksToFollow);
        NetworkAccessManager *manager = NetworkAccessManager::Instance();
        // The count of /hello requests below must not include those of earlier tests.
        m_server.clearRequests();
        QNetworkRequest request(m_server.url(QStringLiteral("/redirect?to=/hello")));
        if (asksToFollow)
            request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        QScopedPointer<QNetworkReply> reply(manager->get(request));
        QSignalSpy finished(reply.data(), &QNetworkReply::finished);
        QVERIFY(finished.wait(20000));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        // A redirect that is not followed is no error: the reply ends normally and shows the 302
        // itself.
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), asksToFollow ? 200 : 302);
        // Comes before the count, since an unwanted second request could still be on its way and a
        // count of 0 would then prove nothing.
        QVERIFY(m_server.settle());
        QCOMPARE(m_server.requests(QByteArrayLiteral("/hello")).size(), asksToFollow ? 1 : 0);
    }

    // The same limit is approached in two ways: by one answer, and by several that stay below the
    // field limit. Each row has its own name prefix, so the cookies can be told apart.
    void oneAnswerOfManyCookies_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("answers");
        QTest::addColumn<int>("perAnswer");
        QTest::addColumn<bool>("flood");
        // Qt 6 parses at most 100 header fields of an answer; this is well past both.
        QTest::newRow("one answer past the domain's limit") << QStringLiteral("m") << 1 << ManyCookies << true;
        // Under Qt 6's field limit each, past the domain's limit together.
        QTest::newRow("ten answers, together past the domain's limit") << QStringLiteral("t") << 10 << 90 << false;
    }

    // The newest cookies of a domain are kept, up to its limit, however they came.
    void oneAnswerOfManyCookies()
    {
        QFETCH(QString, name);
        QFETCH(int, answers);
        QFETCH(int, perAnswer);
        QFETCH(bool, flood);
        using Hivora::NetworkConstants::MaxCookiesPerDomain;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        // Qt 6 drops every header of an answer with more fields than it parses: the reply
        // carries none (or fails, should a later Qt say so), and no Set-Cookie of it reaches
        // the jar. Qt 5 hands them all to the jar, which keeps the newest.
        const bool dropped = flood;
#else
        const bool dropped = false;
        Q_UNUSED(flood)
#endif
        NetworkAccessManager::DestroyInstance();
        QScopedPointer<QNetworkReply> reply;
        for (int answer = 0; answer < answers; ++answer) {
            QUrl url = m_server.url(QStringLiteral("/many-cookies"));
            // The numbers run on from answer to answer: with 90 each, answer 3 sets t270 to t359.
            // A higher number is therefore always a newer cookie.
            url.setQuery(QStringLiteral("name=%1&first=%2&count=%3").arg(name).arg(answer * perAnswer).arg(perAnswer));
            QNetworkRequest request(url);
            // Without its headers, an answer's body ends only where the server closes.
            request.setRawHeader("Connection", "close");
            // The helper get() takes only a URL, and this request needs its own header, so it is
            // started and awaited here.
            reply.reset(NetworkAccessManager::Instance()->get(request));
            QSignalSpy finished(reply.data(), &QNetworkReply::finished);
            QVERIFY(reply->isFinished() || finished.wait(20000));
            // Only the reply is checked here; that none of its cookies reached the jar is shown by
            // the empty expected list at the end.
            if (dropped) {
                QVERIFY2(reply->error() != QNetworkReply::NoError || reply->rawHeaderList().isEmpty(),
                         qPrintable(QString::number(reply->rawHeaderList().size())));
                continue;
            }
            QCOMPARE(reply->error(), QNetworkReply::NoError);
        }
        reply.reset(get(NetworkAccessManager::Instance(), m_server.url(QStringLiteral("/check"))));
        // Filtered by the row's prefix, because the new jar may also send a persistent cookie read
        // from the file, such as the one /login sets.
        QStringList sent;
        for (const QString &cookie : QString::fromLatin1(reply->readAll()).split(QStringLiteral("; ")))
            if (cookie.startsWith(name))
                sent << cookie;
        // Both lists are sorted as text, so the order in the Cookie header plays no part; "t99=v"
        // after "t899=v" is fine as long as both sides agree.
        sent.sort();
        QStringList expected;
        const int total = answers * perAnswer;
        // The newest MaxCookiesPerDomain numbers, ending with t899 for ten answers of 90. The rows
        // must set at least that many, or i would start below zero. When the headers were dropped
        // the list stays empty.
        for (int i = total - MaxCookiesPerDomain; i < total && !dropped; ++i)
            expected << QStringLiteral("%1%2=v").arg(name).arg(i);
        expected.sort();
        QCOMPARE(sent, expected);
        // Released before its manager is destroyed, as the manager would delete it too.
        reply.reset();
        NetworkAccessManager::DestroyInstance();
    }

private:
    QScopedPointer<PluginFixture> m_fixture;
    TestServer m_server;
    // Used by the /held handler through this, so the server has to be stopped before the test
    // object goes; cleanupTestCase does that.
    Hold m_hold;
};

// The prompts are widgets, so the tests need the application object this macro creates before the
// first slot runs.
QTEST_MAIN(tst_NetworkAccessManager)
#include "tst_networkaccessmanager.moc"
