#include "network/autosaver.h"
#include "network/networkcookiejar.h"

#include "common/testhost.h"
#include "networktest.h"

#include <QDataStream>
#include <QNetworkCookie>
#include <QWebSettings>
#include <QtTest>

using Hivora::NetworkCookieJar;

namespace
{
// The jar with Qt's protected cookie list in reach, and its saver's save run at once.
class Jar : public NetworkCookieJar
{
public:
    using NetworkCookieJar::allCookies;
    using NetworkCookieJar::setAllCookies;
    void saveNow() { QVERIFY(QMetaObject::invokeMethod(this, "save", Qt::DirectConnection)); }
};

QNetworkCookie cookie(const QByteArray &setCookie)
{
    const QList<QNetworkCookie> cookies = QNetworkCookie::parseCookies(setCookie);
    return cookies.isEmpty() ? QNetworkCookie() : cookies.first();
}

QNetworkCookie persistent(const QByteArray &name, const QByteArray &domain, int days)
{
    QNetworkCookie c(name, "value-" + name);
    c.setDomain(QString::fromLatin1(domain));
    c.setPath(QStringLiteral("/"));
    c.setExpirationDate(QDateTime::currentDateTime().addDays(days));
    return c;
}

QByteArrayList names(const QList<QNetworkCookie> &cookies)
{
    QByteArrayList out;
    for (const QNetworkCookie &c : cookies)
        out << c.name();
    std::sort(out.begin(), out.end());
    return out;
}

void setPolicies(const QString &accept, const QString &keep)
{
    QSettings settings;
    settings.beginGroup(QStringLiteral("cookies"));
    settings.setValue(QStringLiteral("acceptCookies"), accept);
    settings.setValue(QStringLiteral("keepCookiesUntil"), keep);
}

// The stream payload of the stored list, as the file holds it.
QByteArray payload(quint32 version, quint32 count, const QByteArrayList &entries)
{
    QByteArray out;
    QDataStream stream(&out, QIODevice::WriteOnly);
    stream << version << count;
    for (const QByteArray &entry : entries)
        stream << entry;
    return out;
}

// Writes cookies.ini whose "cookies" value is a stored cookie list with the given payload
// (in the settings writer's own escaping), and optionally exception lists.
void writeCookieFile(const QString &path, const QByteArray &listPayload, const QStringList &blocked = QStringList())
{
    NetworkCookieJar::registerCookieListType();
    QByteArray variant;
    {
        QDataStream stream(&variant, QIODevice::WriteOnly);
        stream.setVersion(QDataStream::Qt_4_0);
        stream << QVariant::fromValue(QList<QNetworkCookie>());
    }
    variant.chop(8); // the empty list's payload: version and count
    variant += listPayload;
    QDir().mkpath(QFileInfo(path).path());
    QFile::remove(path);
    {
        QSettings settings(path, QSettings::IniFormat);
        settings.setValue(QStringLiteral("cookies"), variant);
        if (!blocked.isEmpty())
            settings.setValue(QStringLiteral("Exceptions/block"), blocked);
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QByteArray text = file.readAll();
    file.close();
    // Values with separators in them are written in quotation marks.
    QVERIFY(text.contains("@ByteArray("));
    text.replace("@ByteArray(", "@Variant(");
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}
} // namespace

class tst_CookieJar : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        initTestHost();
        m_fixture.reset(new PluginFixture);
    }
    void init()
    {
        QSettings().remove(QStringLiteral("cookies"));
        QDir(m_fixture->cookiesFolder()).removeRecursively();
        QWebSettings::globalSettings()->setAttribute(QWebSettings::PrivateBrowsingEnabled, false);
    }
    void cleanupTestCase() { m_fixture.reset(); }

    void storing_data()
    {
        QTest::addColumn<QString>("accept");
        QTest::addColumn<QString>("keep");
        QTest::addColumn<QStringList>("blocked");
        QTest::addColumn<QStringList>("allowed");
        QTest::addColumn<QStringList>("sessionAllowed");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QByteArray>("setCookie");
        QTest::addColumn<bool>("stored");

        const QString any = QStringLiteral("AcceptFromAnySite");
        const QString allowedOnly = QStringLiteral("AcceptOnlyFromAllowedSites");
        const QString navigated = QStringLiteral("AcceptOnlyFromSitesNavigatedTo");
        const QString expire = QStringLiteral("KeepUntilExpire");
        const QStringList none;
        const QString site = QStringLiteral("http://www.example.com/page");
        const QByteArray plain = "id=1; Path=/; Expires=Wed, 01 Jan 2099 00:00:00 GMT";

        QTest::newRow("defaults, host not blocked")
            << navigated << expire << none << none << none << site << plain << true;
        QTest::newRow("no stored policy, host not blocked")
            << QString() << QString() << none << none << none << site << plain << true;
        QTest::newRow("defaults, host blocked") << navigated << expire << QStringList{QStringLiteral("www.example.com")}
                                                << none << none << site << plain << false;
        QTest::newRow("defaults, other hosts blocked")
            << navigated << expire << QStringList{QStringLiteral("a.org"), QStringLiteral("z.org")} << none << none
            << site << plain << true;
        QTest::newRow("defaults, blocked entry for the parent domain")
            << navigated << expire << QStringList{QStringLiteral("example.com")} << none << none << site << plain
            << true;
        QTest::newRow("defaults, blocked entry in other letter case")
            << navigated << expire << QStringList{QStringLiteral("WWW.example.com")} << none << none << site << plain
            << true;
        QTest::newRow("unknown policy text, host blocked")
            << QStringLiteral("Everything") << QStringLiteral("Forever")
            << QStringList{QStringLiteral("www.example.com")} << none << none << site << plain << false;
        QTest::newRow("allowed only, host allowed")
            << allowedOnly << expire << none << QStringList{QStringLiteral("a.org"), QStringLiteral("www.example.com")}
            << none << site << plain << true;
        QTest::newRow("allowed only, host allowed for the session")
            << allowedOnly << expire << none << none << QStringList{QStringLiteral("www.example.com")} << site << plain
            << true;
        QTest::newRow("allowed only, host on no list")
            << allowedOnly << expire << none << QStringList{QStringLiteral("a.org")} << none << site << plain << false;
        QTest::newRow("allowed only, parent domain allowed")
            << allowedOnly << expire << none << QStringList{QStringLiteral("example.com")} << none << site << plain
            << false;
        QTest::newRow("allowed only, host allowed and blocked")
            << allowedOnly << expire << QStringList{QStringLiteral("www.example.com")}
            << QStringList{QStringLiteral("www.example.com")} << none << site << plain << true;
        QTest::newRow("any site, host blocked") << any << expire << QStringList{QStringLiteral("www.example.com")}
                                                << none << none << site << plain << false;
        QTest::newRow("any site, host on no list") << any << expire << none << none << none << site << plain << true;
        // Refused by the standard rules for its public-suffix domain: stored under AcceptFromAnySite only.
        QTest::newRow("any site, public-suffix domain")
            << any << expire << none << none << none << QStringLiteral("http://shop.co.uk/")
            << QByteArray("id=1; Domain=.co.uk; Path=/") << true;
        QTest::newRow("navigated to, public-suffix domain")
            << navigated << expire << none << none << none << QStringLiteral("http://shop.co.uk/")
            << QByteArray("id=1; Domain=.co.uk; Path=/") << false;
        // No policy lets one site plant cookies for another.
        QTest::newRow("any site, domain of another site")
            << any << expire << none << none << none << site
            << QByteArray("id=1; Domain=.community.kelvara.com; Path=/") << false;
        QTest::newRow("any site, look-alike host")
            << any << expire << none << none << none << QStringLiteral("http://kelvara.com.evil.test/")
            << QByteArray("id=1; Domain=kelvara.com; Path=/") << false;
        QTest::newRow("any site, host that only ends in the domain's letters")
            << any << expire << none << none << none << QStringLiteral("http://notkelvara.test/")
            << QByteArray("id=1; Domain=kelvara.test; Path=/") << false;
        QTest::newRow("any site, IP-address host with the domain of its last parts")
            << any << expire << none << none << none << QStringLiteral("http://10.0.0.1/")
            << QByteArray("id=1; Domain=0.0.1; Path=/") << false;
        QTest::newRow("any site, domain of the parent")
            << any << expire << none << none << none << site << QByteArray("id=1; Domain=.example.com; Path=/") << true;
        QTest::newRow("defaults, domain of another site") << navigated << expire << none << none << none << site
                                                          << QByteArray("id=1; Domain=.other.com; Path=/") << false;
        QTest::newRow("any site, expired cookie")
            << any << expire << none << none << none << site
            << QByteArray("id=1; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT") << false;
        QTest::newRow("keep until quit, host not blocked")
            << navigated << QStringLiteral("KeepUntilQuit") << none << none << none << site << plain << true;
    }
    void storing()
    {
        QFETCH(QString, accept);
        QFETCH(QString, keep);
        QFETCH(QStringList, blocked);
        QFETCH(QStringList, allowed);
        QFETCH(QStringList, sessionAllowed);
        QFETCH(QString, url);
        QFETCH(QByteArray, setCookie);
        QFETCH(bool, stored);

        if (!accept.isNull())
            setPolicies(accept, keep);
        Jar jar;
        jar.setBlockedHosts(blocked);
        jar.setAllowedHosts(allowed);
        jar.setSessionAllowedHosts(sessionAllowed);
        QSignalSpy changed(&jar, &NetworkCookieJar::cookiesChanged);

        QCOMPARE(jar.setCookiesFromUrl({cookie(setCookie)}, QUrl(url)), stored);
        QCOMPARE(jar.allCookies().size(), stored ? 1 : 0);
        QCOMPARE(changed.count(), stored ? 1 : 0);
        QCOMPARE(jar.saver()->IsPending(), true);            // the list setters reported changes
        if (stored && !url.contains(QLatin1String("co.uk"))) // Qt never sends public-suffix cookies
            QCOMPARE(jar.cookiesForUrl(QUrl(url)).size(), 1);
        jar.saver()->flushPendingSave();
    }

    void unblockingAHost()
    {
        Jar jar;
        const QUrl url(QStringLiteral("http://blocked.test/"));
        jar.setBlockedHosts({QStringLiteral("blocked.test")});
        QVERIFY(!jar.setCookiesFromUrl({cookie("a=1")}, url));
        jar.setBlockedHosts({});
        QVERIFY(jar.setCookiesFromUrl({cookie("a=1")}, url));
        QCOMPARE(jar.cookiesForUrl(url).size(), 1);
    }

    void hostListsAreSorted()
    {
        Jar jar;
        jar.setBlockedHosts({QStringLiteral("b.test"), QStringLiteral("B.test"), QStringLiteral("a.test")});
        QCOMPARE(jar.blockedHosts(),
                 (QStringList{QStringLiteral("B.test"), QStringLiteral("a.test"), QStringLiteral("b.test")}));
        for (const QString &host : jar.blockedHosts())
            QVERIFY2(
                !jar.setCookiesFromUrl({cookie("a=1")}, QUrl(QStringLiteral("http://") + host + QLatin1Char('/'))) ||
                    host == QLatin1String("B.test"),
                qPrintable(host)); // URL hosts are lower case
    }

    void dayLimit()
    {
        setPolicies(QStringLiteral("AcceptOnlyFromSitesNavigatedTo"), QStringLiteral("KeepUntilDayLimit"));
        Jar jar;
        const QUrl url(QStringLiteral("http://www.example.com/"));
        const QDateTime before = QDateTime::currentDateTime();
        QVERIFY(jar.setCookiesFromUrl(
            {persistent("year", "www.example.com", 365), persistent("week", "www.example.com", 7), cookie("session=1")},
            url));
        const QDateTime after = QDateTime::currentDateTime();
        QCOMPARE(jar.allCookies().size(), 3);
        for (const QNetworkCookie &c : jar.allCookies()) {
            if (c.name() == "year") {
                QVERIFY(c.expirationDate() >= before.addDays(90).addSecs(-1));
                QVERIFY(c.expirationDate() <= after.addDays(90).addSecs(1));
            } else if (c.name() == "week") {
                QVERIFY(c.expirationDate() < before.addDays(8));
            } else {
                QVERIFY(c.isSessionCookie());
            }
        }
    }

    void lazyLoad()
    {
        // An entry that warns when it is read shows whether the file was read.
        writeCookieFile(m_fixture->cookiesFile(),
                        payload(23, 2, {persistent("kept", "www.example.com", 10).toRawForm(), "=x"}));
        const QDateTime written = QFileInfo(m_fixture->cookiesFile()).lastModified();
        {
            WarningCatcher catcher;
            {
                Jar jar;
                QVERIFY(!jar.isLoaded());
            }
            // Destroyed before any access: nothing read, nothing written.
            QCOMPARE(catcher.warnings, QStringList());
        }
        QVERIFY(!QSettings().contains(QStringLiteral("cookies/acceptCookies")));
        QCOMPARE(QFileInfo(m_fixture->cookiesFile()).lastModified(), written);

        Jar jar;
        QSignalSpy changed(&jar, &NetworkCookieJar::cookiesChanged);
        QTest::ignoreMessage(QtWarningMsg, "CookieJar: Unable to parse saved cookie: <2 bytes>");
        QCOMPARE(jar.cookiesForUrl(QUrl(QStringLiteral("http://www.example.com/"))).size(), 1);
        QVERIFY(jar.isLoaded());
        QCOMPARE(changed.count(), 1); // at the end of loading the policies
        QCOMPARE(jar.allCookies().size(), 1);
        QVERIFY(!jar.saver()->IsPending()); // loading is no change to save
        // Read once only.
        jar.cookiesForUrl(QUrl(QStringLiteral("http://www.example.com/")));
        QCOMPARE(changed.count(), 1);
    }

    void privateBrowsing()
    {
        writeCookieFile(m_fixture->cookiesFile(),
                        payload(23, 1, {persistent("kept", "www.example.com", 10).toRawForm()}));
        QWebSettings::globalSettings()->setAttribute(QWebSettings::PrivateBrowsingEnabled, true);
        Jar jar;
        const QUrl url(QStringLiteral("http://www.example.com/"));
        QCOMPARE(jar.cookiesForUrl(url), QList<QNetworkCookie>());
        QVERIFY(jar.isLoaded());
        QCOMPARE(jar.allCookies().size(), 1);
        QVERIFY(!jar.setCookiesFromUrl({cookie("new=1")}, url));
        QCOMPARE(jar.allCookies().size(), 1);
        QWebSettings::globalSettings()->setAttribute(QWebSettings::PrivateBrowsingEnabled, false);
        QCOMPARE(jar.cookiesForUrl(url).size(), 1);
    }

    void saveRoundTrip()
    {
        const QUrl url(QStringLiteral("http://www.example.com/"));
        QList<QNetworkCookie> expected;
        {
            Jar jar;
            jar.setAcceptPolicy(NetworkCookieJar::AcceptFromAnySite);
            jar.setKeepPolicy(NetworkCookieJar::KeepUntilDayLimit);
            jar.setBlockedHosts({QStringLiteral("z.test"), QStringLiteral("a.test")});
            jar.setAllowedHosts({QStringLiteral("allowed.test")});
            jar.setSessionAllowedHosts({QStringLiteral("s2.test"), QStringLiteral("s1.test")});
            QNetworkCookie secure = persistent("secure", "www.example.com", 30);
            secure.setSecure(true);
            secure.setHttpOnly(true);
            QVERIFY(jar.setCookiesFromUrl(
                {persistent("plain", "www.example.com", 30), secure, cookie("session=only-in-memory")}, url));
            expected = jar.allCookies();
            // Destruction carries out the pending save.
        }
        QVERIFY(QFileInfo::exists(m_fixture->cookiesFile()));
        QSettings host;
        QCOMPARE(host.value(QStringLiteral("cookies/acceptCookies")).toString(), QStringLiteral("AcceptFromAnySite"));
        QCOMPARE(host.value(QStringLiteral("cookies/keepCookiesUntil")).toString(),
                 QStringLiteral("KeepUntilDayLimit"));

        Jar fresh;
        QCOMPARE(fresh.acceptPolicy(), NetworkCookieJar::AcceptFromAnySite);
        QCOMPARE(fresh.keepPolicy(), NetworkCookieJar::KeepUntilDayLimit);
        QCOMPARE(fresh.blockedHosts(), (QStringList{QStringLiteral("a.test"), QStringLiteral("z.test")}));
        QCOMPARE(fresh.allowedHosts(), QStringList{QStringLiteral("allowed.test")});
        QCOMPARE(fresh.sessionAllowedHosts(), (QStringList{QStringLiteral("s1.test"), QStringLiteral("s2.test")}));
        QCOMPARE(names(fresh.allCookies()), (QByteArrayList{"plain", "secure"}));
        for (const QNetworkCookie &c : fresh.allCookies()) {
            const auto it = std::find_if(expected.cbegin(), expected.cend(),
                                         [&](const QNetworkCookie &e) { return e.name() == c.name(); });
            QVERIFY(it != expected.cend());
            QCOMPARE(c.toRawForm(), it->toRawForm());
        }
        // The stored form: an INI file with the list under its registered type name.
        QFile file(m_fixture->cookiesFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        QVERIFY(text.contains("cookies=\"@Variant("));
        QVERIFY(text.contains("QList<QNetworkCookie>"));
        QVERIFY(text.contains("[Exceptions]"));
        QVERIFY(text.contains("allowForSession="));
        QVERIFY(!text.contains("only-in-memory"));
    }

    void streamFormIsVersion23()
    {
        Jar jar;
        QVERIFY(jar.setCookiesFromUrl({persistent("a", "www.example.com", 5)},
                                      QUrl(QStringLiteral("http://www.example.com/"))));
        jar.saveNow();
        QSettings settings(m_fixture->cookiesFile(), QSettings::IniFormat);
        const QVariant value = settings.value(QStringLiteral("cookies"));
        QCOMPARE(QByteArray(value.typeName()), QByteArray("QList<QNetworkCookie>"));
        QByteArray bytes;
        {
            QDataStream stream(&bytes, QIODevice::WriteOnly);
            stream.setVersion(QDataStream::Qt_4_0);
            stream << value;
        }
        const QByteArray raw = jar.allCookies().first().toRawForm(QNetworkCookie::Full);
        QVERIFY(bytes.endsWith(payload(23, 1, {raw})));
    }

    void purgeOnSave()
    {
        Jar jar;
        QVERIFY(jar.acceptPolicy() == NetworkCookieJar::AcceptOnlyFromSitesNavigatedTo); // loads
        QNetworkCookie expired = persistent("expired", "www.example.com", -1);
        jar.setAllCookies(
            {persistent("valid", "www.example.com", 3), expired, cookie("session=1; Domain=www.example.com")});
        QSignalSpy changed(&jar, &NetworkCookieJar::cookiesChanged);
        jar.saveNow();
        QCOMPARE(changed.count(), 1);
        QCOMPARE(names(jar.allCookies()), (QByteArrayList{"session", "valid"}));

        Jar fresh;
        fresh.cookiesForUrl(QUrl());
        QCOMPARE(names(fresh.allCookies()), QByteArrayList{"valid"});

        // Nothing expired: no change reported.
        changed.clear();
        jar.saveNow();
        QCOMPARE(changed.count(), 0);
    }

    void clearEmptiesTheJar()
    {
        writeCookieFile(m_fixture->cookiesFile(),
                        payload(23, 1, {persistent("kept", "www.example.com", 10).toRawForm()}),
                        {QStringLiteral("blocked.test")});
        {
            Jar jar;
            QSignalSpy changed(&jar, &NetworkCookieJar::cookiesChanged);
            jar.clear(); // before any access: the file's cookies must not come back afterwards
            QCOMPARE(jar.allCookies().size(), 0);
            QCOMPARE(jar.cookiesForUrl(QUrl(QStringLiteral("http://www.example.com/"))).size(), 0);
            QVERIFY(changed.count() >= 1);
            QCOMPARE(jar.blockedHosts(), QStringList{QStringLiteral("blocked.test")});
        }
        Jar fresh;
        QCOMPARE(fresh.cookiesForUrl(QUrl(QStringLiteral("http://www.example.com/"))).size(), 0);
        QCOMPARE(fresh.blockedHosts(), QStringList{QStringLiteral("blocked.test")});
    }

    void keepUntilQuit()
    {
        writeCookieFile(m_fixture->cookiesFile(),
                        payload(23, 1, {persistent("kept", "www.example.com", 10).toRawForm()}));
        setPolicies(QStringLiteral("AcceptOnlyFromSitesNavigatedTo"), QStringLiteral("KeepUntilQuit"));
        const QUrl url(QStringLiteral("http://www.example.com/"));
        {
            Jar jar;
            QCOMPARE(jar.cookiesForUrl(url).size(), 0); // dropped when the policies are loaded
            QVERIFY(jar.setCookiesFromUrl({persistent("run", "www.example.com", 10)}, url));
            QCOMPARE(jar.cookiesForUrl(url).size(), 1);
        }
        // Dropped again at destruction, and the emptied jar reached the file.
        setPolicies(QStringLiteral("AcceptOnlyFromSitesNavigatedTo"), QStringLiteral("KeepUntilExpire"));
        Jar fresh;
        QCOMPARE(fresh.cookiesForUrl(url).size(), 0);
    }

    void brokenMiddleEntry()
    {
        writeCookieFile(m_fixture->cookiesFile(),
                        payload(23, 3,
                                {persistent("first", "www.example.com", 10).toRawForm(), "=not a cookie",
                                 persistent("third", "www.example.com", 10).toRawForm()}));
        Jar jar;
        QTest::ignoreMessage(QtWarningMsg, "CookieJar: Unable to parse saved cookie: <13 bytes>");
        jar.cookiesForUrl(QUrl());
        QCOMPARE(names(jar.allCookies()), (QByteArrayList{"first", "third"}));
    }

    void corruptFiles_data()
    {
        QTest::addColumn<QByteArray>("fileText");
        QTest::addColumn<QByteArrayList>("loaded");
        const QByteArray a = persistent("a", "www.example.com", 10).toRawForm();
        const QByteArray b = persistent("b", "www.example.com", 10).toRawForm();
        const QByteArray two = payload(23, 2, {a, b});

        QTest::newRow("version other than 23") << payload(22, 2, {a, b}) << QByteArrayList();
        QTest::newRow("no version") << QByteArray() << QByteArrayList();
        QTest::newRow("count larger than the entries") << payload(23, 5, {a, b}) << QByteArrayList{"a", "b"};
        QTest::newRow("huge count") << payload(23, 0xffffffffu, {a}) << QByteArrayList{"a"};
        QTest::newRow("truncated in the second entry") << two.left(two.size() - 10) << QByteArrayList{"a"};
        QTest::newRow("truncated in a length") << two.left(8 + 4 + a.size() + 2) << QByteArrayList{"a"};
        QByteArray hugeLength = payload(23, 2, {a});
        hugeLength += QByteArray("\xff\xff\xff\xf0", 4) + QByteArray(64, 'x');
        QTest::newRow("huge byte-array length") << hugeLength << QByteArrayList{"a"};
        QByteArray nullEntry = payload(23, 2, {a});
        nullEntry += QByteArray("\xff\xff\xff\xff", 4);
        QTest::newRow("null entry") << nullEntry << QByteArrayList{"a"};
        QByteArray garbage;
        for (int i = 0; i < 4096; ++i)
            garbage += char((i * 7919 + 13) % 256);
        QTest::newRow("garbage after the version") << payload(23, 3, {}) + garbage << QByteArrayList();
    }
    void corruptFiles()
    {
        QFETCH(QByteArray, fileText);
        QFETCH(QByteArrayList, loaded);
        writeCookieFile(m_fixture->cookiesFile(), fileText);
        WarningCatcher catcher; // the garbage row writes warnings of its own
        Jar jar;
        jar.cookiesForUrl(QUrl());
        QCOMPARE(names(jar.allCookies()), loaded);
        // The next save replaces the broken list with the jar's cookies.
        QVERIFY(jar.setCookiesFromUrl({persistent("new", "www.example.com", 10)},
                                      QUrl(QStringLiteral("http://www.example.com/"))));
        jar.saveNow();
        Jar fresh;
        fresh.cookiesForUrl(QUrl());
        QByteArrayList after = loaded;
        after << "new";
        std::sort(after.begin(), after.end());
        QCOMPARE(names(fresh.allCookies()), after);
    }

    void corruptFileText_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("binary junk") << QByteArray("\x00\xff\x13[[[=\n\x01@Variant(\\xff\\xff", 24);
        QTest::newRow("value of another type")
            << QByteArray("[General]\ncookies=just text\n[Exceptions]\nblock=a.test\n");
        QTest::newRow("unknown user type")
            << QByteArray("[General]\ncookies=@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\x5QNoT\\0\\0\\0\\0\\x17)\n");
        QTest::newRow("list of a huge count")
            << QByteArray("[General]\ncookies=@Variant(\\0\\0\\0\\t\\0\\x7f\\xff\\xff\\xf0)\n");
        QTest::newRow("empty file") << QByteArray();
    }
    void corruptFileText()
    {
        QFETCH(QByteArray, text);
        QDir().mkpath(m_fixture->cookiesFolder());
        QFile file(m_fixture->cookiesFile());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        file.close();
        WarningCatcher catcher;
        Jar jar;
        QCOMPARE(jar.cookiesForUrl(QUrl(QStringLiteral("http://www.example.com/"))).size(), 0);
        QCOMPARE(jar.allCookies().size(), 0);
    }

    void fileAndFolderModes()
    {
#ifdef Q_OS_WIN
        QSKIP("POSIX modes");
#endif
        const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                          QFile::WriteOther | QFile::ExeOther;
        {
            Jar jar;
            QVERIFY(jar.setCookiesFromUrl({persistent("a", "www.example.com", 10)},
                                          QUrl(QStringLiteral("http://www.example.com/"))));
            jar.saveNow();
        }
        QCOMPARE(QFile::permissions(m_fixture->cookiesFolder()) & others, QFile::Permissions());
        QVERIFY(QFile::permissions(m_fixture->cookiesFolder()) & QFile::ExeOwner);
        QCOMPARE(QFile::permissions(m_fixture->cookiesFile()) & others, QFile::Permissions());
        QCOMPARE(QFile::permissions(m_fixture->cookiesFile()) & (QFile::ReadOwner | QFile::WriteOwner),
                 QFile::ReadOwner | QFile::WriteOwner);

        // A file left readable by others, from an older run, is made private at the next save.
        QFile::setPermissions(m_fixture->cookiesFile(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        {
            Jar jar;
            jar.cookiesForUrl(QUrl());
            jar.saveNow();
        }
        QCOMPARE(QFile::permissions(m_fixture->cookiesFile()) & others, QFile::Permissions());
        // No temporary file is left beside it.
        QCOMPARE(QDir(m_fixture->cookiesFolder()).entryList(QDir::Files | QDir::Hidden),
                 (QStringList{QStringLiteral("cookies.ini")}));
    }

    void noCommunityFolder()
    {
        // After the plug-in's shutdown there is no preference node, so no folder: loading
        // finds nothing and a save fails quietly.
        Hivora::HivoraPlugin::SetPreferences(nullptr);
        {
            WarningCatcher catcher;
            Jar jar;
            QVERIFY(jar.setCookiesFromUrl({persistent("a", "www.example.com", 10)},
                                          QUrl(QStringLiteral("http://www.example.com/"))));
            jar.saveNow();
            QCOMPARE(catcher.warnings, QStringList());
        }
        Hivora::HivoraPlugin::Instance(); // the environment the services read
        Hivora::HivoraPlugin::SetPreferences(m_fixture->preferences);
        QVERIFY(!QFileInfo::exists(m_fixture->cookiesFile()));
    }

    void enumerationsAreRegistered()
    {
        const QMetaEnum accept = QMetaEnum::fromType<NetworkCookieJar::AcceptPolicy>();
        QCOMPARE(accept.keyToValue("AcceptOnlyFromAllowedSites"), 1);
        QCOMPARE(QByteArray(accept.valueToKey(2)), QByteArray("AcceptOnlyFromSitesNavigatedTo"));
        const QMetaEnum keep = QMetaEnum::fromType<NetworkCookieJar::KeepPolicy>();
        QCOMPARE(QByteArray(keep.valueToKey(0)), QByteArray("KeepUntilExpire"));
        QCOMPARE(keep.keyToValue("KeepUntilDayLimit"), 2);
    }

private:
    QScopedPointer<PluginFixture> m_fixture;
};

QTEST_MAIN(tst_CookieJar)
#include "tst_cookiejar.moc"
