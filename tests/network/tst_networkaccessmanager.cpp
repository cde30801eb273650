#include "network/networkaccessmanager.h"
#include "network/networkcookiejar.h"

#include "common/testhost.h"
#include "common/testserver.h"
#include "networktest.h"

#include <QNetworkProxy>
#include <QNetworkReply>
#include <QtTest>

using Hivora::NetworkAccessManager;

namespace
{
// Sends a GET and waits for its end.
QNetworkReply *get(QNetworkAccessManager *manager, const QUrl &url)
{
    QNetworkReply *reply = manager->get(QNetworkRequest(url));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished())
        finished.wait(20000);
    return reply;
}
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
            res.set_content("hello " + req.get_header_value("Via"), "text/plain");
        });
        m_server.server().Get("/login", [](const httplib::Request &, httplib::Response &res) {
            res.set_header("Set-Cookie", "session=s1; Path=/; HttpOnly");
            res.set_header("Set-Cookie", "remember=r1; Path=/; Max-Age=3600; HttpOnly");
            res.set_content("logged in", "text/plain");
        });
        m_server.server().Get("/check", [](const httplib::Request &req, httplib::Response &res) {
            res.set_content(req.get_header_value("Cookie"), "text/plain");
        });
        QVERIFY(m_server.start());
    }
    void init() { m_fixture->setProxy(0, QString(), 0, false, QString(), QString()); }
    void cleanupTestCase()
    {
        NetworkAccessManager::DestroyInstance();
        m_server.stop();
        m_fixture.reset();
    }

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
        NetworkAccessManager manager;
        const QNetworkProxy proxy = manager.proxy();
        QCOMPARE(int(proxy.type()), expectedType);
        QCOMPARE(proxy.hostName(), expectedHost);
        QCOMPARE(int(proxy.port()), expectedPort);
        QCOMPARE(proxy.user(), expectedUser);
        QCOMPARE(proxy.password(), expectedUser.isEmpty() ? QString() : QStringLiteral("secret"));
        if (expectedType == QNetworkProxy::DefaultProxy)
            QCOMPARE(proxy, QNetworkProxy());
    }

    void instanceAndCookieJar()
    {
        NetworkAccessManager::DestroyInstance();
        NetworkAccessManager *first = NetworkAccessManager::Instance();
        QCOMPARE(NetworkAccessManager::Instance(), first);
        QCOMPARE(first->parent(), nullptr); // no browser window exists
        auto *jar = qobject_cast<Hivora::NetworkCookieJar *>(first->cookieJar());
        QVERIFY(jar);
        QCOMPARE(jar->parent(), first);
        QPointer<Hivora::NetworkCookieJar> guard(jar);
        NetworkAccessManager::DestroyInstance();
        QVERIFY(!guard); // the jar goes with its manager
        NetworkAccessManager *second = NetworkAccessManager::Instance();
        auto *secondJar = qobject_cast<Hivora::NetworkCookieJar *>(second->cookieJar());
        QVERIFY(secondJar);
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
        QCOMPARE(reply->readAll(), QByteArray("session=s1; remember=r1"));
        reply.reset();
        NetworkAccessManager::DestroyInstance();
        QVERIFY(QFileInfo::exists(m_fixture->cookiesFile()));

        reply.reset(get(NetworkAccessManager::Instance(), m_server.url(QStringLiteral("/check"))));
        QCOMPARE(reply->readAll(), QByteArray("remember=r1"));
        reply.reset();
        NetworkAccessManager::DestroyInstance();
    }

    void proxyPreferenceEventCreatesTheManager()
    {
        NetworkAccessManager::DestroyInstance();
        Hivora::HivoraPreferences *preferences = m_fixture->preferences;
        preferences->ProxyTypePreference().Attr().Edit(QStringLiteral("2"));
        NetworkAccessManager *manager = NetworkAccessManager::Instance();
        QCOMPARE(manager->parent(), nullptr);
        QCOMPARE(manager->proxy().type(), QNetworkProxy::HttpProxy);
        QCOMPARE(manager->proxy().port(), quint16(1080));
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
        const QList<DialogDriver::Answer> cancel{{false, {}, {}}};
        const int ok = QNetworkReply::NoError;
        const int proxyAuth = QNetworkReply::ProxyAuthenticationRequiredError;
        const QString user = QStringLiteral("puser");
        const QString pw = QStringLiteral("ppass");
        const QString proxyPrompt = QStringLiteral("<qt>Connect to proxy \"127.0.0.1\" using:</qt>");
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
        const QString proxyPassword = proxyUser.isEmpty() ? QString() : QStringLiteral("ppass");
        QVERIFY(kind == QLatin1String("http") ? proxy.startTinyproxy(proxyUser, proxyPassword)
                                              : proxy.startMicrosocks(proxyUser, proxyPassword));
        m_fixture->setProxy(kind == QLatin1String("http") ? 2 : 1, QStringLiteral("127.0.0.1"), proxy.port(),
                            !preferenceUser.isEmpty(), preferenceUser, preferencePassword);
        NetworkAccessManager manager;
        DialogDriver driver(prompts);
        QScopedPointer<QNetworkReply> reply(get(&manager, m_server.url(QStringLiteral("/hello"))));
        QVERIFY(reply->isFinished());
        QCOMPARE(int(reply->error()), expectedError);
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
        manager.ApplyProxySettings();
        proxy.stop();
        reply.reset(get(&manager, m_server.url(QStringLiteral("/hello"))));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->readAll(), QByteArray("hello "));
    }

private:
    QScopedPointer<PluginFixture> m_fixture;
    TestServer m_server;
};

QTEST_MAIN(tst_NetworkAccessManager)
#include "tst_networkaccessmanager.moc"
