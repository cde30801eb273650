/*
 * Exercises the cookie jar on real files: a test writes a cookies.ini, opens a jar on it, works
 * with it, then lets a second jar, usually called fresh, read what reached the disk. A jar reads
 * nothing until it is first used, so the tests write files and policies before that point and
 * often call cookiesForUrl(QUrl()) just to make it load. The accept and keep policies sit in the
 * application's settings, while cookies and exception lists share cookies.ini with its .bak and
 * .damaged neighbours. The helpers at the top build and read these bytes. The file paths come from
 * one shared fixture, and init() empties the folder before each run.
 */
#include "network/autosaver.h"
#include "network/networkcookiejar.h"

#include "common/craftedcookies.h"
#include "common/testhost.h"
#include "network/constants.h"
#include "networktest.h"

#include <QDataStream>
#include <QLockFile>
#include <QNetworkCookie>
#include <QtTest>

using Hivora::NetworkCookieJar;

namespace
{
// The engine's private-browsing switch, as the jar sees it.
bool s_privateBrowsing = false;

// The jar with Qt's protected cookie list in reach, and its saver's save run at once.
class Jar : public NetworkCookieJar
{
public:
    using NetworkCookieJar::allCookies;
    using NetworkCookieJar::setAllCookies;
    // Saves whatever the state of the saver. A flush does nothing when no change is pending, so in
    // that case the save slot is called by its name, the same way the saver reaches it, which also
    // works when the slot is not accessible here. The direct connection makes the save finish
    // before this returns.
    void saveNow()
    {
        if (saver()->IsPending())
            saver()->flushPendingSave();
        else
            QVERIFY(QMetaObject::invokeMethod(this, "save", Qt::DirectConnection));
    }
};

// Parses one Set-Cookie header as a server would send it. Text without a usable cookie gives a
// default cookie with an empty name, so a mistyped header shows up as a failed store in the test
// and not as a crash on first().
QNetworkCookie cookie(const QByteArray &setCookie)
{
    const QList<QNetworkCookie> cookies = QNetworkCookie::parseCookies(setCookie);
    return cookies.isEmpty() ? QNetworkCookie() : cookies.first();
}

// Builds a cookie that outlives the session, with a value that can be searched for in a file:
// "plain" gets "value-plain". A negative number of days gives a cookie that has already expired,
// which a jar takes as a deletion. An empty domain makes it host-only: the jar fills in the host
// of the URL it is set from.
QNetworkCookie persistent(const QByteArray &name, const QByteArray &domain, int days)
{
    QNetworkCookie c(name, "value-" + name);
    c.setDomain(QString::fromLatin1(domain));
    c.setPath(QStringLiteral("/"));
    c.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(days));
    return c;
}

// The names come back sorted because the jar's own list is in order of use, which a mere lookup
// can change. Tests that care about that order compare the raw forms instead.
QByteArrayList names(const QList<QNetworkCookie> &cookies)
{
    QByteArrayList out;
    for (const QNetworkCookie &c : cookies)
        out << c.name();
    std::sort(out.begin(), out.end());
    return out;
}

// Writes to the application's settings, not to cookies.ini. The settings object goes out of scope
// on return, so the values are in place for a jar that loads afterwards; a jar that has already
// loaded is not told.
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
    // The count is passed apart from the entries so that a test can make the two disagree. The
    // stream writes big-endian numbers and puts a four-byte length before each entry: version 23,
    // count 1 and one entry of 5 bytes make 4 + 4 + 4 + 5 = 17 bytes.
    QByteArray out;
    QDataStream stream(&out, QIODevice::WriteOnly);
    stream << version << count;
    for (const QByteArray &entry : entries)
        stream << entry;
    return out;
}

// Creates the folder first, since init() removes it. A failed check here returns from this helper
// alone: the test is marked as failed but its next statement still runs. Truncating an existing
// file keeps its permissions, which fileAndFolderModes() relies on.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

// A file that is missing and one that is empty both read as an empty array. Callers use this to
// express "no damaged copy was made", and check QFileInfo::exists() where the difference matters.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What the settings store writes before the list's payload in its variant of it: the number
// of a user type in its stream version (127) and the type's name, with the terminating NUL.
const QByteArray ListVariantHeader("\0\0\0\x7f\0\0\0\x16QList<QNetworkCookie>\0", 30);

// Writes cookies.ini whose "cookies" value is a stored cookie list with the given payload
// (in the settings writer's own escaping), and optionally exception lists.
void writeCookieFile(const QString &path, const QByteArray &listPayload, const QStringList &blocked = QStringList())
{
    writeFile(path, CraftedCookies::FileText(ListVariantHeader + listPayload, blocked));
}

// The bytes of the "cookies" value of a cookies.ini, unescaped by the settings store itself
// but not decoded as a variant (the list's type has no stream operators): read from a copy
// at copyPath, named afresh each time, as the store caches what it read of a path.
QByteArray storedListBytes(const QString &path, const QString &copyPath)
{
    QByteArray text = readFile(path);
    // Both tags are followed by the same kind of escaped bytes, so changing the tag is enough to
    // have the store hand them over raw. What comes back starts with the 30 bytes of
    // ListVariantHeader, followed by the stream payload.
    text.replace("@Variant(", "@ByteArray(");
    writeFile(copyPath, text);
    return QSettings(copyPath, QSettings::IniFormat).value(QStringLiteral("cookies")).toByteArray();
}

// A cookies.ini as the settings store wrote it for an earlier version, which registered the
// list's stream form with the store, and the same cookies and exception lists as the jar
// writes them (both files written by the code of that time).
const char StoreWrittenFile[] = R"ini([General]
cookies="@Variant(\0\0\0\x7f\0\0\0\x16QList<QNetworkCookie>\0\0\0\0\x17\0\0\0\x3\0\0\0Xplain=value-plain; expires=Tue, 30-Jun-2099 12:00:00 GMT; domain=www.example.com; path=/\0\0\0\x64odd=caf\xe9\x30\x61\x31\\b; secure; HttpOnly; expires=Wed, 01-Jan-2098 00:00:00 GMT; domain=.example.com; path=/x\0\0\0\x66login=id=42&k=v; HttpOnly; expires=Fri, 31-Dec-2100 23:59:59 GMT; domain=community.example.com; path=/)"

[Exceptions]
allow=allowed.test
allowForSession=s2.test, s1.test
block=b\xfc\x63her.test, @@at.test, z.test
)ini";
// Differs from the text above in the order of the sections and in the sorted exception lists; the
// cookies line is the same. A hex escape would swallow a hex digit that follows it, so such digits
// are escaped too: the c after \xfc becomes \x63, while the h after that stays plain. A leading @
// is doubled, because a single one starts a tag such as @Variant.
const char JarWrittenFile[] = R"ini([Exceptions]
allow=allowed.test
allowForSession=s1.test, s2.test
block=@@at.test, b\xfc\x63her.test, z.test

[General]
cookies="@Variant(\0\0\0\x7f\0\0\0\x16QList<QNetworkCookie>\0\0\0\0\x17\0\0\0\x3\0\0\0Xplain=value-plain; expires=Tue, 30-Jun-2099 12:00:00 GMT; domain=www.example.com; path=/\0\0\0\x64odd=caf\xe9\x30\x61\x31\\b; secure; HttpOnly; expires=Wed, 01-Jan-2098 00:00:00 GMT; domain=.example.com; path=/x\0\0\0\x66login=id=42&k=v; HttpOnly; expires=Fri, 31-Dec-2100 23:59:59 GMT; domain=community.example.com; path=/)"
)ini";
// The cookies of both, in the order of their last use.
const QByteArrayList FixtureCookies{
    "plain=value-plain; expires=Tue, 30-Jun-2099 12:00:00 GMT; domain=www.example.com; path=/",
    "odd=caf\xe9"
    "0a1\\b; secure; HttpOnly; expires=Wed, 01-Jan-2098 00:00:00 GMT; domain=.example.com; path=/x",
    "login=id=42&k=v; HttpOnly; expires=Fri, 31-Dec-2100 23:59:59 GMT; domain=community.example.com; path=/"};

// "name=value" of each cookie, sorted.
QStringList namesAndValues(const QList<QNetworkCookie> &cookies)
{
    QStringList out;
    for (const QNetworkCookie &c : cookies)
        out << QString::fromLatin1(c.name() + '=' + c.value());
    out.sort();
    return out;
}

QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

QUrl exampleUrl()
{
    return QUrl(QStringLiteral("http://www.example.com/"));
}
} // namespace

class tst_CookieJar : public QObject
{
    Q_OBJECT
private slots:
    // The host set-up has to come before the fixture, which is then shared by all test functions.
    // What must not be shared between them is reset in init().
    void initTestCase()
    {
        initTestHost();
        m_fixture.reset(new PluginFixture);
    }
    // QtTest calls this before each test function and again before each data row, so no row sees
    // the files or policies left by the one before.
    void init()
    {
        // Removing the group name removes the keys below it, so both policies are absent and a jar
        // falls back to its defaults.
        QSettings().remove(QStringLiteral("cookies"));
        QDir(m_fixture->cookiesFolder()).removeRecursively();
        s_privateBrowsing = false;
        // The callback belongs to the class, not to one jar, and reads the variable when it is
        // called. A test can therefore flip the switch while a jar is alive.
        NetworkCookieJar::SetPrivateBrowsingTest([] { return s_privateBrowsing; });
    }
    void cleanupTestCase() { m_fixture.reset(); }

    // Each row gives the policies, the three host lists, the URL that sets the cookie and the
    // header, with the expected outcome last. The rows on host lists show that entries match the
    // whole host exactly: neither a parent domain nor another letter case counts as the same host.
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
        // A null policy text tells storing() to write no policies at all, so this row covers a
        // first start, while the row above it covers the same values read from the settings.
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
        // Under this policy the allow list decides by itself: the host is on the block list as
        // well, and the cookie is still stored.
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
        // The host contains the cookie's domain, but at its start. A domain has to match at the
        // end of the host, so kelvara.com does not cover kelvara.com.evil.test.
        QTest::newRow("any site, look-alike host")
            << any << expire << none << none << none << QStringLiteral("http://kelvara.com.evil.test/")
            << QByteArray("id=1; Domain=kelvara.com; Path=/") << false;
        // Comparing the last letters is not enough: notkelvara.test ends in kelvara.test, but the
        // character before it is not a dot, so it is a different site and not a subdomain.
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
        // An expired cookie is a request to delete. There is nothing to delete in this jar, so the
        // call returns false and storing() also expects no change signal.
        QTest::newRow("any site, expired cookie")
            << any << expire << none << none << none << site
            << QByteArray("id=1; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT") << false;
        // The keep policy has no say in whether a cookie is accepted: it is stored for the run and
        // dropped later, which keepUntilQuit() follows through.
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

        // Tests for null and not for empty, because the row without stored policies passes a null
        // string and must leave the settings without the keys.
        if (!accept.isNull())
            setPolicies(accept, keep);
        Jar jar;
        jar.setBlockedHosts(blocked);
        jar.setAllowedHosts(allowed);
        jar.setSessionAllowedHosts(sessionAllowed);
        // The spy is attached after the list setters. Loading emits cookiesChanged as well, and so
        // may the setters, but the count below has to be that of the one cookie.
        QSignalSpy changed(&jar, &NetworkCookieJar::cookiesChanged);

        QCOMPARE(jar.setCookiesFromUrl({cookie(setCookie)}, QUrl(url)), stored);
        QCOMPARE(jar.allCookies().size(), stored ? 1 : 0);
        QCOMPARE(changed.count(), stored ? 1 : 0);
        QCOMPARE(jar.saver()->IsPending(), true);            // the list setters reported changes
        if (stored && !url.contains(QLatin1String("co.uk"))) // Qt never sends public-suffix cookies
            QCOMPARE(jar.cookiesForUrl(QUrl(url)).size(), 1);
        jar.saver()->flushPendingSave();
    }

    // One jar refuses and then accepts the same cookie, so the block list is looked at for each
    // cookie that arrives. A setter replaces the whole list: passing an empty one lifts every
    // block.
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
        // The order goes by character code, where capitals come before small letters: B.test, then
        // a.test, then b.test. The two spellings stay separate entries.
        QCOMPARE(jar.blockedHosts(),
                 (QStringList{QStringLiteral("B.test"), QStringLiteral("a.test"), QStringLiteral("b.test")}));
        for (const QString &host : jar.blockedHosts())
            QVERIFY2(
                !jar.setCookiesFromUrl({cookie("a=1")}, QUrl(QStringLiteral("http://") + host + QLatin1Char('/'))) ||
                    host == QLatin1String("B.test"),
                qPrintable(host)); // URL hosts are lower case
    }

    // The day limit caps an expiry date at 90 days from now but never extends one: the cookie of
    // 365 days comes down to 90, the one of 7 days stays at 7, and a session cookie remains
    // without an expiry date.
    void dayLimit()
    {
        setPolicies(QStringLiteral("AcceptOnlyFromSitesNavigatedTo"), QStringLiteral("KeepUntilDayLimit"));
        Jar jar;
        const QUrl url(QStringLiteral("http://www.example.com/"));
        // The jar takes its own reading of the clock while storing, so the expected date can only
        // be bracketed by one taken before and one taken after, with a second of slack at each
        // end.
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
        // The policies are left alone too: a jar that was never used does not write its defaults
        // to the settings.
        QVERIFY(!QSettings().contains(QStringLiteral("cookies/acceptCookies")));
        QCOMPARE(QFileInfo(m_fixture->cookiesFile()).lastModified(), written);

        Jar jar;
        QSignalSpy changed(&jar, &NetworkCookieJar::cookiesChanged);
        // QtTest fails the test if an announced message does not arrive, so this line also proves
        // that the file is read now. The warning gives the size of the entry, 2 bytes for "=x",
        // and not its text, as cookie values are secrets.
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

    // Private browsing hides the jar without emptying it. The file is still loaded, but lookups
    // return nothing and new cookies are refused, and once the switch is off the same jar hands
    // out the stored cookie again.
    void privateBrowsing()
    {
        writeCookieFile(m_fixture->cookiesFile(),
                        payload(23, 1, {persistent("kept", "www.example.com", 10).toRawForm()}));
        s_privateBrowsing = true;
        Jar jar;
        const QUrl url(QStringLiteral("http://www.example.com/"));
        QCOMPARE(jar.cookiesForUrl(url), QList<QNetworkCookie>());
        QVERIFY(jar.isLoaded());
        QCOMPARE(jar.allCookies().size(), 1);
        QVERIFY(!jar.setCookiesFromUrl({cookie("new=1")}, url));
        QCOMPARE(jar.allCookies().size(), 1);
        s_privateBrowsing = false;
        QCOMPARE(jar.cookiesForUrl(url).size(), 1);
    }

    // Everything the jar keeps goes through one save and load: the policies by way of the
    // settings, the lists and cookies by way of cookies.ini. The cookies last 30 days, below the
    // 90 of the day limit, so their dates pass through unchanged and can be compared exactly.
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
            // Taken while the jar is alive and holding three cookies. The session cookie is among
            // them, so the fresh jar is expected to hold two, and each of those is looked up here
            // by name.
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
        // The raw form covers the value, expiry, domain, path and the secure and HTTP-only flags
        // in one comparison, so a flag lost in the file would show.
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

    // Pins the exact bytes of the stored list, so that a change of stream version or field order
    // cannot go unnoticed. For one cookie these are the 30 header bytes, then 4 each for version,
    // count and length, then the raw form.
    void streamFormIsVersion23()
    {
        Jar jar;
        QVERIFY(jar.setCookiesFromUrl({persistent("a", "www.example.com", 5)},
                                      QUrl(QStringLiteral("http://www.example.com/"))));
        jar.saveNow();
        const QByteArray raw = jar.allCookies().first().toRawForm(QNetworkCookie::Full);
        QCOMPARE(storedListBytes(m_fixture->cookiesFile(), m_fixture->dir.filePath(QStringLiteral("version23.ini"))),
                 ListVariantHeader + payload(23, 1, {raw}));
    }

    void purgeOnSave()
    {
        Jar jar;
        // Reading the policy makes the jar load first. If it loaded after setAllCookies(), the
        // count of change signals below would include the one from loading.
        QVERIFY(jar.acceptPolicy() == NetworkCookieJar::AcceptOnlyFromSitesNavigatedTo); // loads
        QNetworkCookie expired = persistent("expired", "www.example.com", -1);
        // Qt's own setter puts the list in place without the jar's checks. setCookiesFromUrl()
        // would take the expired cookie for a deletion and never store it.
        jar.setAllCookies(
            {persistent("valid", "www.example.com", 3), expired, cookie("session=1; Domain=www.example.com")});
        QSignalSpy changed(&jar, &NetworkCookieJar::cookiesChanged);
        // Saving throws out expired cookies from memory as well as from the file and reports that
        // once. The session cookie stays in memory but is not written, which is why the fresh jar
        // has one cookie and this one has two.
        jar.saveNow();
        QCOMPARE(changed.count(), 1);
        QCOMPARE(names(jar.allCookies()), (QByteArrayList{"session", "valid"}));

        Jar fresh;
        // No cookie matches an empty URL; the call is made for its side effect, which is to load
        // the file before allCookies() is read.
        fresh.cookiesForUrl(QUrl());
        QCOMPARE(names(fresh.allCookies()), QByteArrayList{"valid"});

        // Nothing expired: no change reported.
        changed.clear();
        jar.saveNow();
        QCOMPARE(changed.count(), 0);
    }

    // Clearing removes cookies but keeps the exception lists. All three places that can hold a
    // cookie value are filled beforehand: the file, the copy of the last save, and a damaged file
    // set aside earlier.
    void clearEmptiesTheJar()
    {
        writeCookieFile(m_fixture->cookiesFile(),
                        payload(23, 1, {persistent("kept", "www.example.com", 10).toRawForm()}),
                        {QStringLiteral("blocked.test")});
        writeFile(backupFile(), readFile(m_fixture->cookiesFile()));
        writeFile(damagedFile(), "kept=value-kept");
        {
            Jar jar;
            QSignalSpy changed(&jar, &NetworkCookieJar::cookiesChanged);
            jar.clear(); // before any access: the file's cookies must not come back afterwards
            QCOMPARE(jar.allCookies().size(), 0);
            QCOMPARE(jar.cookiesForUrl(QUrl(QStringLiteral("http://www.example.com/"))).size(), 0);
            QVERIFY(changed.count() >= 1);
            QCOMPARE(jar.blockedHosts(), QStringList{QStringLiteral("blocked.test")});
            // At once, the copies included: every one of them held the cookie.
            QVERIFY(!jar.saver()->IsPending());
            QVERIFY(!readFile(m_fixture->cookiesFile()).contains("value-kept"));
            // Passes whether the copy was rewritten or removed. What counts is that no later load
            // can bring the cookie back from it.
            QVERIFY(!readFile(backupFile()).contains("value-kept"));
            QVERIFY(!QFileInfo::exists(damagedFile()));
        }
        Jar fresh;
        QCOMPARE(fresh.cookiesForUrl(QUrl(QStringLiteral("http://www.example.com/"))).size(), 0);
        QCOMPARE(fresh.blockedHosts(), QStringList{QStringLiteral("blocked.test")});
    }

    // Covers both moments at which this policy drops cookies: on loading, for what a previous run
    // left in the file, and on destruction, for what this run stored. In between, cookies work as
    // usual.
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
        // With the policy changed to KeepUntilExpire, this jar would keep whatever the file holds.
        // Finding nothing therefore means that the file itself was emptied, and not that the
        // cookies were dropped again on loading.
        Jar fresh;
        QCOMPARE(fresh.cookiesForUrl(url).size(), 0);
    }

    // Every entry carries its own length, so the reader can step over one it cannot parse and go
    // on with the next. The warning names the 13 bytes of "=not a cookie", and the neighbours on
    // both sides are loaded.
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

    // The first column is the list payload, which corruptFiles() wraps in an otherwise well-formed
    // file. The last column tells broken streams from readable ones: a broken stream has its file
    // set aside, yet the entries before the break are still used.
    void corruptFiles_data()
    {
        QTest::addColumn<QByteArray>("fileText");
        QTest::addColumn<QByteArrayList>("loaded");
        QTest::addColumn<bool>("damaged");
        const QByteArray a = persistent("a", "www.example.com", 10).toRawForm();
        const QByteArray b = persistent("b", "www.example.com", 10).toRawForm();
        const QByteArray two = payload(23, 2, {a, b});

        QTest::newRow("version other than 23") << payload(22, 2, {a, b}) << QByteArrayList() << true;
        QTest::newRow("no version") << QByteArray() << QByteArrayList() << true;
        QTest::newRow("count larger than the entries") << payload(23, 5, {a, b}) << QByteArrayList{"a", "b"} << true;
        // Reading stops at the stated count, so b is not loaded. The bytes left over show that
        // count and content disagree, and that counts as damage just as missing entries do.
        QTest::newRow("count smaller than the entries") << payload(23, 1, {a, b}) << QByteArrayList{"a"} << true;
        // The count is a claim by the file and not a size to reserve memory for: this one promises
        // over four thousand million entries and delivers one.
        QTest::newRow("huge count") << payload(23, 0xffffffffu, {a}) << QByteArrayList{"a"} << true;
        QTest::newRow("truncated in the second entry") << two.left(two.size() - 10) << QByteArrayList{"a"} << true;
        // Skips version and count (8 bytes), the first entry's length (4) and the entry itself,
        // then leaves 2 of the 4 bytes of the second length. The reader has to notice that even
        // the length is incomplete.
        QTest::newRow("truncated in a length") << two.left(8 + 4 + a.size() + 2) << QByteArrayList{"a"} << true;
        QByteArray hugeLength = payload(23, 2, {a});
        // A length close to 4 GiB with 64 bytes behind it. It has to be checked against what is
        // left in the stream before anything is allocated or read.
        hugeLength += QByteArray("\xff\xff\xff\xf0", 4) + QByteArray(64, 'x');
        QTest::newRow("huge byte-array length") << hugeLength << QByteArrayList{"a"} << true;
        QByteArray nullEntry = payload(23, 2, {a});
        // This length is the stream's own mark for a null array, not a size. The stream is well
        // formed to its end, so the entry is passed over and the file is not treated as damaged.
        nullEntry += QByteArray("\xff\xff\xff\xff", 4);
        QTest::newRow("null entry") << nullEntry << QByteArrayList{"a"} << false;
        // The bytes come from a formula so that each run sees the same ones. The first four are
        // 13, 252, 235 and 218, which read as a length of about 234 million, far beyond the 4096
        // bytes that follow, so no entry is loaded.
        QByteArray garbage;
        for (int i = 0; i < 4096; ++i)
            garbage += char((i * 7919 + 13) % 256);
        QTest::newRow("garbage after the version") << payload(23, 3, {}) + garbage << QByteArrayList() << true;
    }
    // Without a good copy, what could be read is loaded, and written back.
    void corruptFiles()
    {
        QFETCH(QByteArray, fileText);
        QFETCH(QByteArrayList, loaded);
        QFETCH(bool, damaged);
        writeCookieFile(m_fixture->cookiesFile(), fileText);
        // Read before the jar loads, because a damaged file is moved away then. The damaged copy
        // must equal these bytes exactly.
        const QByteArray written = readFile(m_fixture->cookiesFile());
        WarningCatcher catcher; // the garbage row writes warnings of its own
        Jar jar;
        jar.cookiesForUrl(QUrl());
        QCOMPARE(names(jar.allCookies()), loaded);
        QCOMPARE(readFile(damagedFile()), damaged ? written : QByteArray());
        // A damaged load leaves a save pending although no cookie was changed, since the good file
        // is gone and what was rescued has to be written. A clean load leaves none.
        QCOMPARE(jar.saver()->IsPending(), damaged);
        // The next save replaces the broken list with the jar's cookies.
        QVERIFY(jar.setCookiesFromUrl({persistent("new", "www.example.com", 10)}, exampleUrl()));
        jar.saveNow();
        Jar fresh;
        fresh.cookiesForUrl(QUrl());
        // What was rescued has to survive the save together with the new cookie. The fresh jar
        // would also catch a save that wrote the new cookie alone.
        QByteArrayList after = loaded;
        after << "new";
        std::sort(after.begin(), after.end());
        QCOMPARE(names(fresh.allCookies()), after);
    }

    // Texts the settings store would turn into other types before anyone looked: none is
    // decoded, the file is set aside, and the exception lists are read on their own.
    void corruptFileText_data()
    {
        // The text is the whole file here and not just the list. The second column holds the
        // blocked hosts expected after loading, in sorted order, even where the text lists them
        // the other way round.
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("blocked");
        const QStringList none;
        const QStringList blocked{QStringLiteral("blocked.test"), QStringLiteral("other.test")};
        QTest::newRow("binary junk") << QByteArray("\x00\xff\x13[[[=\n\x01@Variant(\\xff\\xff", 24) << none;
        QTest::newRow("value of another type")
            << QByteArray("[General]\ncookies=just text\n[Exceptions]\nblock=a.test\n") << QStringList{"a.test"};
        QTest::newRow("unknown user type")
            << QByteArray("[General]\ncookies=@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\x5QNoT\\0\\0\\0\\0\\x17)\n") << none;
        QTest::newRow("list of a huge count")
            << QByteArray("[General]\ncookies=@Variant(\\0\\0\\0\\t\\0\\x7f\\xff\\xff\\xf0)\n") << none;
        QTest::newRow("string list of 2^31-1 strings") << CraftedCookies::HugeStringList(blocked) << blocked;
        QTest::newRow("GUI type: polygon of 2^31-1 points") << CraftedCookies::HugePolygon(blocked) << blocked;
        // The broken value is on another key this time. It costs the file its place, but the block
        // list beside it is still read, because each list is taken on its own.
        QTest::newRow("variant among the exception lists")
            << QByteArray("[Exceptions]\nallow=@Variant(\\0\\0\\0\\v\\x7f\\xff\\xff\\xff)\nblock=blocked.test, "
                          "other.test\n")
            << blocked;
        QTest::newRow("cookie list as a string list")
            << QByteArray("[General]\ncookies=@Variant(\\0\\0\\0\\x7f), x\n[Exceptions]\nblock=other.test, "
                          "blocked.test\n")
            << blocked;
        // A jar that saves writes at least its section and key, so a file without any content is
        // treated as damaged like the others.
        QTest::newRow("empty file") << QByteArray() << none;
    }
    void corruptFileText()
    {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, blocked);
        writeFile(m_fixture->cookiesFile(), text);
        {
            WarningCatcher catcher;
            Jar jar;
            // This first lookup loads the file. The checks after it look at the state between
            // loading and saving: the original has moved to the damaged name byte for byte and
            // nothing has taken its place yet.
            QCOMPARE(jar.cookiesForUrl(exampleUrl()).size(), 0);
            QCOMPARE(jar.allCookies().size(), 0);
            QCOMPARE(jar.blockedHosts(), blocked);
            QCOMPARE(readFile(damagedFile()), text);
            QVERIFY(!QFileInfo::exists(m_fixture->cookiesFile()));
            QCOMPARE(catcher.warnings.size(), 1);
            QVERIFY2(catcher.warnings.first().contains(QLatin1String("no good copy")),
                     qPrintable(catcher.warnings.first()));
            // Written back at the end, exception lists and all.
        }
        // The first jar wrote its file when it was destroyed at the end of the block. The block
        // list has to arrive here even though it came out of a file that was judged damaged.
        Jar fresh;
        QCOMPARE(fresh.blockedHosts(), blocked);
        QVERIFY(QFileInfo::exists(m_fixture->cookiesFile()));
    }

    // A real save's file cut short or with one byte changed: set aside, and the copy of the
    // last save is put back in its place and loaded.
    void damagedFileLoadsTheLastGoodCopy_data()
    {
        // A row names a spot by a piece of text and a distance from its start, so it keeps working
        // when cookie dates or lengths change. An empty marker is found at position 0, which makes
        // the offset count from the start of the file.
        QTest::addColumn<QByteArray>("marker"); // where in the file
        QTest::addColumn<int>("offset");        // from the marker's start
        QTest::addColumn<char>("replacement");  // '\0': cut there

        QTest::newRow("cut to nothing") << QByteArray() << 0 << '\0';
        QTest::newRow("cut after one byte") << QByteArray() << 1 << '\0';
        QTest::newRow("cut in the exception lists") << QByteArray("allowForSession") << 5 << '\0';
        // The hardest cut to notice. The jar writes the exceptions first, so what remains is a
        // complete and readable INI file that has merely lost its cookies. It must still count as
        // damaged.
        QTest::newRow("cut before the cookie list") << QByteArray("[General]") << 0 << '\0';
        QTest::newRow("cut in the type name") << QByteArray("QNetworkCookie") << 3 << '\0';
        QTest::newRow("cut in the first cookie") << QByteArray("value-a") << 3 << '\0';
        QTest::newRow("cut in the second cookie") << QByteArray("value-b") << 3 << '\0';
        QTest::newRow("cut before the closing parenthesis") << QByteArray(")\"\n") << 0 << '\0';

        QTest::newRow("section name") << QByteArray("[General]") << 1 << 'X';
        QTest::newRow("key") << QByteArray("cookies=") << 0 << 'C';
        QTest::newRow("equals sign") << QByteArray("cookies=") << 7 << ' ';
        QTest::newRow("opening quotation mark") << QByteArray("=\"@Variant(") << 1 << ' ';
        QTest::newRow("variant marker") << QByteArray("@Variant(") << 1 << 'v';
        QTest::newRow("first backslash") << QByteArray("(\\0") << 1 << 'x';
        QTest::newRow("type number") << QByteArray("\\x7f") << 3 << 'e';
        QTest::newRow("type name") << QByteArray("QNetworkCookie") << 1 << 'M';
        // The fourth character of the escape is its last digit: \x17 becomes \x16, so the version
        // reads 22 where 23 is required.
        QTest::newRow("stream version") << QByteArray("\\x17") << 3 << '6';
        // The version escape takes 4 characters and the three zero bytes 6, so 10 and 11 are the
        // backslash and x of the count and 12 is its digit. The count then says three while two
        // cookies follow.
        QTest::newRow("cookie count") << QByteArray("\\x17\\0\\0\\0\\x2") << 12 << '3';
        // Offset 9 is the first character after the marker: the low byte of the first cookie's
        // length, its three high bytes being the zeros. The new character stands for 126, which
        // runs past the end of that cookie into the next one.
        QTest::newRow("first cookie's length") << QByteArray("\\x2\\0\\0\\0") << 9 << '~';
        QTest::newRow("closing parenthesis") << QByteArray(")\"\n") << 0 << ']';
        QTest::newRow("closing quotation mark") << QByteArray(")\"\n") << 1 << ' ';
        QTest::newRow("exception section's bracket") << QByteArray("[Exceptions]") << 0 << ' ';
    }
    // A first jar produces a real file and its copy, one edit damages the file, and a second jar
    // has to end up with everything that was saved: cookies, both exception lists and the file
    // itself.
    void damagedFileLoadsTheLastGoodCopy()
    {
        QFETCH(QByteArray, marker);
        QFETCH(int, offset);
        QFETCH(char, replacement);
        {
            Jar writer;
            writer.setBlockedHosts({QStringLiteral("blocked.test")});
            writer.setAllowedHosts({QStringLiteral("allowed.test")});
            QVERIFY(writer.setCookiesFromUrl(
                {persistent("a", "www.example.com", 10), persistent("b", "www.example.com", 10)}, exampleUrl()));
            writer.saveNow();
        }
        const QByteArray good = readFile(m_fixture->cookiesFile());
        // The copy is identical to the file right after a save. Without this, comparing the
        // restored file with good further down would prove nothing about the copy.
        QCOMPARE(readFile(backupFile()), good);
        const int at = good.indexOf(marker);
        QVERIFY2(at >= 0, good.constData());
        QByteArray damaged = good;
        if (replacement == '\0') {
            damaged.truncate(at + offset);
        } else {
            // Guards the table itself: if the file already had this character here, the row would
            // damage nothing and test a good file.
            QVERIFY(damaged.at(at + offset) != replacement);
            damaged[at + offset] = replacement;
        }
        writeFile(m_fixture->cookiesFile(), damaged);

        WarningCatcher catcher;
        Jar jar;
        jar.cookiesForUrl(QUrl());
        QCOMPARE(names(jar.allCookies()), (QByteArrayList{"a", "b"}));
        QCOMPARE(jar.blockedHosts(), QStringList{QStringLiteral("blocked.test")});
        QCOMPARE(jar.allowedHosts(), QStringList{QStringLiteral("allowed.test")});
        QCOMPARE(readFile(damagedFile()), damaged);
        QCOMPARE(readFile(m_fixture->cookiesFile()), good);
        // Putting the copy back makes file and memory agree, so no save is due. This differs from
        // damage without a good copy, where a save stays pending.
        QVERIFY(!jar.saver()->IsPending());
        QCOMPARE(catcher.warnings.size(), 1);
        QVERIFY2(
            catcher.warnings.first().contains(QLatin1String("cookies.ini.damaged (the last good copy was loaded)")),
            qPrintable(catcher.warnings.first()));
    }

    // The file stays the settings store's: what the store wrote for an earlier version loads,
    // and the jar writes today what it wrote then, which the store reads, escaped to the byte.
    void settingsStoreForm()
    {
        const QStringList blocked{QStringLiteral("@at.test"), QStringLiteral("b\u00fccher.test"),
                                  QStringLiteral("z.test")};
        const QStringList allowed{QStringLiteral("allowed.test")};
        const QStringList sessionAllowed{QStringLiteral("s1.test"), QStringLiteral("s2.test")};
        const auto rawForms = [](const QList<QNetworkCookie> &cookies) {
            QByteArrayList out;
            for (const QNetworkCookie &c : cookies)
                out << c.toRawForm(QNetworkCookie::Full);
            std::sort(out.begin(), out.end());
            return out;
        };
        // Sorted because rawForms() sorts as well. The fixture's cookies expire far in the future,
        // so loading and saving do not purge them.
        QByteArrayList expected = FixtureCookies;
        std::sort(expected.begin(), expected.end());

        writeFile(m_fixture->cookiesFile(), StoreWrittenFile);
        {
            Jar jar;
            jar.cookiesForUrl(QUrl());
            QCOMPARE(rawForms(jar.allCookies()), expected);
            QCOMPARE(jar.blockedHosts(), blocked);
            QCOMPARE(jar.allowedHosts(), allowed);
            QCOMPARE(jar.sessionAllowedHosts(), sessionAllowed);
            QVERIFY(!jar.saver()->IsPending());
            // Nothing is pending after the load, so this calls the save slot directly. The text
            // comparison that follows depends on the cookies keeping their order, and the lookup
            // with an empty URL used none of them, so it moved none.
            jar.saveNow();
        }
        QCOMPARE(readFile(m_fixture->cookiesFile()), QByteArray(JarWrittenFile));
        {
            Jar fresh;
            fresh.cookiesForUrl(QUrl());
            QCOMPARE(rawForms(fresh.allCookies()), expected);
            QCOMPARE(fresh.blockedHosts(), blocked);
            QCOMPARE(fresh.sessionAllowedHosts(), sessionAllowed);
        }

        // Read through the store (in a file of a new name: the store caches what it read of a path).
        const QString copy = m_fixture->dir.filePath(QStringLiteral("jar-written.ini"));
        writeFile(copy, JarWrittenFile);
        QSettings settings(copy, QSettings::IniFormat);
        // Sorting here leaves the comparison to the unescaped host names. The doubled @ and the
        // hex escapes must come back from the store as plain characters.
        QCOMPARE(sorted(settings.value(QStringLiteral("Exceptions/block")).toStringList()), blocked);
        QCOMPARE(settings.value(QStringLiteral("Exceptions/allow")).toStringList(), allowed);
        QCOMPARE(settings.value(QStringLiteral("Exceptions/allowForSession")).toStringList(), sessionAllowed);
        QCOMPARE(settings.status(), QSettings::NoError);
        const QByteArray list = storedListBytes(copy, m_fixture->dir.filePath(QStringLiteral("list-bytes.ini")));
        QCOMPARE(list, ListVariantHeader + payload(23, 3, FixtureCookies));
        // The same escaping as the store's, line for line, whatever the order of sections.
        const auto lineOf = [](const QByteArray &text, const QByteArray &key) {
            for (const QByteArray &line : text.split('\n'))
                if (line.startsWith(key))
                    return line;
            return QByteArray();
        };
        const QByteArray jarText(JarWrittenFile);
        QVERIFY(lineOf(jarText, "block=").contains("b\\xfc\\x63her.test"));
        QVERIFY(lineOf(jarText, "block=").contains("@@at.test"));
        // Those bytes, written by the store as a variant: the jar's line.
        const QString storeCopy = m_fixture->dir.filePath(QStringLiteral("store-written.ini"));
        {
            // The block ends the life of this settings object, which makes it write the file
            // before the file is read below. The store writes a byte array, so the tag has to be
            // swapped before its line can match the jar's.
            QSettings store(storeCopy, QSettings::IniFormat);
            store.setValue(QStringLiteral("cookies"), list);
        }
        QCOMPARE(lineOf(jarText, "cookies="),
                 lineOf(readFile(storeCopy).replace("@ByteArray(", "@Variant("), "cookies="));
        QCOMPARE(lineOf(jarText, "cookies="), lineOf(StoreWrittenFile, "cookies="));
    }

    void fileAndFolderModes()
    {
#ifdef Q_OS_WIN
        QSKIP("POSIX modes");
#endif
        // A mask of every permission that does not belong to the owner. Combining it with a file's
        // permissions has to leave nothing; the owner's own bits are checked separately.
        const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                          QFile::WriteOther | QFile::ExeOther;
        {
            Jar jar;
            QVERIFY(jar.setCookiesFromUrl({persistent("a", "www.example.com", 10)}, exampleUrl()));
            jar.saveNow();
        }
        QCOMPARE(QFile::permissions(m_fixture->cookiesFolder()) & others, QFile::Permissions());
        // Without the owner's execute bit the folder could not be entered, and the files in it
        // would be out of reach even for their owner.
        QVERIFY(QFile::permissions(m_fixture->cookiesFolder()) & QFile::ExeOwner);
        for (const QString &path : {m_fixture->cookiesFile(), backupFile()}) {
            QCOMPARE(QFile::permissions(path) & others, QFile::Permissions());
            QCOMPARE(QFile::permissions(path) & (QFile::ReadOwner | QFile::WriteOwner),
                     QFile::ReadOwner | QFile::WriteOwner);
        }

        // A file left readable by others, from an older run, is made private at the next save;
        // what a run killed while saving left beside them, session secrets in it, goes.
        writeFile(m_fixture->cookiesFile() + QStringLiteral(".Xk29aB"), "[cookies]");
        writeFile(backupFile() + QStringLiteral(".7hQwE1"), "[cookies]");
        QFile::setPermissions(m_fixture->cookiesFile(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        {
            Jar jar;
            jar.cookiesForUrl(QUrl());
            jar.saveNow();
        }
        QCOMPARE(QFile::permissions(m_fixture->cookiesFile()) & others, QFile::Permissions());
        // No temporary or lock file is left beside them.
        QCOMPARE(QDir(m_fixture->cookiesFolder()).entryList(QDir::Files | QDir::Hidden),
                 (QStringList{QStringLiteral("cookies.ini"), QStringLiteral("cookies.ini.bak")}));

        // A damaged file set aside stays private too.
        QFile::setPermissions(m_fixture->cookiesFile(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
        // Overwrites the file in place, so the permissions set just before stay on it. The
        // set-aside copy must lose the read bit for others and not inherit it.
        writeFile(m_fixture->cookiesFile(), "[General]\ncookies=@Variant(\\0)\n");
        {
            WarningCatcher catcher;
            Jar jar;
            jar.cookiesForUrl(QUrl());
        }
        QCOMPARE(QFile::permissions(damagedFile()) & others, QFile::Permissions());
    }

    // Cookies by name and value size: browsers refuse a cookie above 4096 bytes of both.
    void nameAndValueSize_data()
    {
        QTest::addColumn<int>("nameSize");
        QTest::addColumn<int>("valueSize");
        QTest::addColumn<bool>("stored");
        // The pair of rows marks the edge: 100 + 3996 = 4096 is still stored, one byte more is
        // not. The next row moves most of the size into the name to show that the sum counts and
        // not the value alone.
        QTest::newRow("4096 bytes") << 100 << 3996 << true;
        QTest::newRow("4097 bytes") << 100 << 3997 << false;
        QTest::newRow("long name, 4097 bytes") << 4000 << 97 << false;
        QTest::newRow("64 KiB value") << 2 << 65536 << false;
    }
    void nameAndValueSize()
    {
        QFETCH(int, nameSize);
        QFETCH(int, valueSize);
        QFETCH(bool, stored);
        // The name starts with n and so sorts after "kept", which gives the expected list at the
        // end its order.
        const QByteArray name = QByteArray(nameSize - 1, 'n') + '1';
        Jar jar;
        // Stored first to show what a refusal leaves behind. Its value has 5 bytes, the size
        // expected below when the big cookie is turned away; a jar that deleted before checking
        // would return 0.
        QNetworkCookie before(name, "small");
        before.setPath(QStringLiteral("/"));
        QVERIFY(jar.setCookiesFromUrl({before}, exampleUrl()));
        QNetworkCookie big(name, QByteArray(valueSize, 'v'));
        big.setPath(QStringLiteral("/"));
        QCOMPARE(jar.setCookiesFromUrl({big}, exampleUrl()), stored);
        // Refused outright: the cookie of the same name keeps its value.
        QCOMPARE(jar.cookiesForUrl(exampleUrl()).value(0).value().size(), stored ? valueSize : 5);

        // The same limit on loading.
        big.setDomain(QStringLiteral("www.example.com"));
        big.setExpirationDate(QDateTime::currentDateTime().addDays(3));
        // Puts the big cookie straight into a file, past the check in setCookiesFromUrl(). Loading
        // has to drop it and still take the smaller one that follows.
        writeCookieFile(m_fixture->cookiesFile(),
                        payload(23, 2, {big.toRawForm(), persistent("kept", "www.example.com", 3).toRawForm()}));
        Jar fresh;
        fresh.cookiesForUrl(QUrl());
        QCOMPARE(names(fresh.allCookies()), stored ? (QByteArrayList{"kept", name}) : QByteArrayList{"kept"});
    }

    // A page script that sets 100,000 cookies: the limits hold throughout, the least recently
    // used go, and a cookie in use (the log-in) stays.
    void flood()
    {
        using namespace Hivora::NetworkConstants;
        Jar jar;
        QVERIFY(jar.setCookiesFromUrl({persistent("login", "www.example.com", 30)}, exampleUrl()));
        int most = 0;
        for (int i = 0; i < 100000; ++i) {
            // A quarter on the script's own domain, the rest across a thousand others.
            const QByteArray domain =
                i % 4 == 0 ? QByteArray("www.flood.test") : "s" + QByteArray::number(i % 1000) + ".flood.test";
            jar.setCookiesFromUrl({persistent("f" + QByteArray::number(i), domain, 30)},
                                  QUrl(QStringLiteral("http://") + QString::fromLatin1(domain) + QLatin1Char('/')));
            // Asking for the site's cookies marks the log-in as recently used. At most 500 others
            // arrive between two such lookups, far fewer than the jar holds, so the log-in never
            // gets to be the oldest.
            if (i % 500 == 0)
                QCOMPARE(jar.cookiesForUrl(exampleUrl()).size(), 1); // the site's requests use the log-in
            // Measured after each single cookie, so a jar that overshot the limit and cleaned up
            // later would be caught. The comparison after the loop also shows that the limit is
            // reached and not undercut.
            most = std::max(most, int(jar.allCookies().size()));
            if (QTest::currentTestFailed())
                return;
        }
        QCOMPARE(most, MaxCookies);
        const QList<QNetworkCookie> all = jar.allCookies();
        QCOMPARE(all.size(), MaxCookies);
        QHash<QString, int> perDomain;
        // The jar writes a domain that was given explicitly with a leading dot. Both spellings are
        // counted together here, so the limit is checked for the site as a whole.
        for (const QNetworkCookie &c : all)
            ++perDomain[c.domain().mid(c.domain().startsWith(QLatin1Char('.')) ? 1 : 0)];
        for (auto it = perDomain.cbegin(); it != perDomain.cend(); ++it)
            QVERIFY2(it.value() <= MaxCookiesPerDomain, qPrintable(it.key()));
        QCOMPARE(perDomain.value(QStringLiteral("www.flood.test")), MaxCookiesPerDomain);
        const QByteArrayList kept = names(all);
        QVERIFY(kept.contains("login"));
        // The newest are kept.
        QVERIFY(kept.contains("f99999") && kept.contains("f99996"));
        QVERIFY(!kept.contains("f4") && !kept.contains("f5"));
        // A request carries one domain's cookies at most: its header stays small.
        QCOMPARE(jar.cookiesForUrl(QUrl(QStringLiteral("http://www.flood.test/"))).size(), MaxCookiesPerDomain);

        jar.saveNow();
        Jar fresh;
        fresh.cookiesForUrl(QUrl());
        QCOMPARE(names(fresh.allCookies()), kept);
    }

    // One answer that sets many cookies: the limits hold as each comes, with the outcome (the
    // order of the list included) of the same cookies set one answer at a time, and a restart
    // keeps it. The answer replaces and deletes its own cookies on the way, on two domains.
    void oneAnswerOfManyCookies_data()
    {
        // The full jar makes the limit in all apply from the first cookie on, the empty one lets
        // the limit per domain do the work. The short answer is there because it pushes out part
        // of one domain, which shows exactly which cookies went.
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("fullJar");
        QTest::newRow("10,000 cookies, empty jar") << 10000 << false;
        QTest::newRow("10,000 cookies, jar full of other sites' cookies") << 10000 << true;
        QTest::newRow("a dozen cookies, jar full of other sites' cookies") << 12 << true;
    }
    void oneAnswerOfManyCookies()
    {
        using namespace Hivora::NetworkConstants;
        QFETCH(int, count);
        QFETCH(bool, fullJar);
        const QUrl url(QStringLiteral("http://www.flood.test/"));
        QList<QNetworkCookie> answer;
        for (int i = 0; i < count; ++i) {
            // Every third cookie is set for the parent domain, the others have no domain and
            // belong to the host. A request to the host gets both kinds, but they count as two
            // domains for the limit.
            const QByteArray domain = i % 3 ? QByteArray() : QByteArray(".flood.test"); // host-only or the parent
            // Every eleventh entry deletes the one five places before it: entry 5 deletes entry 0,
            // entry 9993 deletes entry 9988. The target has remainder 0 when divided by 11, so it
            // is never a deletion itself.
            if (i % 11 == 5) {
                QNetworkCookie deletion = answer.at(i - 5);
                deletion.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(-1));
                answer << deletion;
            } else {
                // Every seventh entry takes one of 50 names used over and over, so the answer also
                // replaces its own cookies: entries 7 and 707 are both the host's r1, since 707 /
                // 7 = 101 leaves 1 when divided by 50.
                answer << persistent((i % 7 ? "f" : "r") + QByteArray::number(i % 7 ? i : i / 7 % 50), domain, 30);
            }
        }
        // Made once for both jars: each cookie's expiry is taken from the clock, and the two
        // jars must hold the very same ones.
        QList<QNetworkCookie> others;
        // Sixty cookies a domain stays below the limit per domain, so the jar fills up to
        // MaxCookies exactly and only the limit in all can push anything out later.
        for (int i = 0; fullJar && i < MaxCookies; ++i)
            others << persistent("p" + QByteArray::number(i), "d" + QByteArray::number(i / 60) + ".full.test", 30);
        Jar jar;
        Jar oneByOne;
        for (Jar *j : {&jar, &oneByOne}) {
            // Loads each jar while the file is still absent, before it gets any cookies, so both
            // start empty and the change signal of loading is over before the spy is attached.
            j->cookiesForUrl(QUrl());
            for (int i = 0; i < others.size(); ++i) {
                const QString domain = QStringLiteral("d%1.full.test").arg(i / 60);
                QVERIFY(j->setCookiesFromUrl({others.at(i)}, QUrl(QStringLiteral("http://") + domain)));
            }
            if (fullJar) // the first domain in use again: the limit in all takes the second one first
                QCOMPARE(j->cookiesForUrl(QUrl(QStringLiteral("http://d0.full.test/"))).size(), 60);
        }
        QSignalSpy changed(&jar, &NetworkCookieJar::cookiesChanged);
        QVERIFY(jar.setCookiesFromUrl(answer, url));
        // A large answer is reported as one change, however many cookies it stores, replaces,
        // deletes or pushes out.
        QCOMPARE(changed.count(), 1);
        // The second jar is the yardstick: it takes each cookie as an answer of its own, so the
        // limits are applied after every one. Handling the long answer in one go must not lead to
        // any other result.
        for (const QNetworkCookie &c : qAsConst(answer))
            oneByOne.setCookiesFromUrl({c}, url);

        const QList<QNetworkCookie> all = jar.allCookies();
        QList<QByteArray> rawForms;
        for (const QNetworkCookie &c : all)
            rawForms << c.toRawForm();
        QList<QByteArray> expected;
        for (const QNetworkCookie &c : oneByOne.allCookies())
            expected << c.toRawForm();
        QCOMPARE(rawForms, expected);

        QHash<QString, int> perDomain;
        QSet<QByteArray> identities;
        for (const QNetworkCookie &c : all) {
            ++perDomain[c.domain()];
            // Name, domain and path together identify a cookie. A set of these as large as the
            // list proves that replacing left no second copy behind.
            identities.insert(c.name() + ' ' + c.domain().toUtf8() + ' ' + c.path().toUtf8());
        }
        QCOMPARE(identities.size(), all.size());
        const int added =
            perDomain.value(QStringLiteral("www.flood.test")) + perDomain.value(QStringLiteral(".flood.test"));
        if (count > MaxCookies) {
            QCOMPARE(perDomain.value(QStringLiteral("www.flood.test")), MaxCookiesPerDomain);
            QCOMPARE(perDomain.value(QStringLiteral(".flood.test")), MaxCookiesPerDomain);
            const QByteArrayList kept = names(all);
            // The newest of each domain stay, the oldest went; one the answer deleted is gone.
            QVERIFY(kept.contains("f9998") && kept.contains("f9999"));
            QVERIFY(!kept.contains("f1") && !kept.contains("f3"));
            QVERIFY(!kept.contains("f9988")); // deleted by the answer's entry 9993
        }
        QCOMPARE(all.size(), fullJar ? MaxCookies : added);
        if (fullJar) {
            QCOMPARE(perDomain.value(QStringLiteral(".d0.full.test")), 60);
            // The answer of a dozen leaves 10 cookies, as entry 5 deletes entry 0 and is not
            // stored itself. They push out 10 of the least recently used, so d1 keeps 50 of its
            // 60. A long answer adds more than 60 and empties d1, while d0 was used again and
            // stays whole.
            QCOMPARE(perDomain.value(QStringLiteral(".d1.full.test")), added >= 60 ? 0 : 60 - added);
        }

        jar.saveNow();
        Jar fresh;
        fresh.cookiesForUrl(QUrl());
        QCOMPARE(names(fresh.allCookies()), names(all));
    }

    // A file of an earlier version with a flood in it: loading keeps the newest within the
    // limits and reads no further back (the old entries are unparsable: reading them warns).
    void floodedFileLoadsBounded()
    {
        using namespace Hivora::NetworkConstants;
        // The order in the file is the order of last use, oldest first: 50,000 unreadable entries,
        // then 300 of c, 300 of a and 2,800 spread over 28 domains. Loading has to start from the
        // end.
        QByteArrayList entries;
        for (int i = 0; i < 50000; ++i)
            entries << "=old";
        const auto add = [&entries](const QByteArray &prefix, const QByteArray &domain, int count) {
            for (int i = 0; i < count; ++i)
                entries << persistent(prefix + QByteArray::number(i), domain, 10).toRawForm();
        };
        add("c", "c.example.com", 300);
        add("a", "a.example.com", 300);
        for (int d = 0; d < 28; ++d)
            add("b" + QByteArray::number(d) + "-", "b" + QByteArray::number(d) + ".example.com", 100);
        writeCookieFile(m_fixture->cookiesFile(), payload(23, quint32(entries.size()), entries));

        WarningCatcher catcher;
        Jar jar;
        jar.cookiesForUrl(QUrl());
        // No warning means that none of the unreadable entries was looked at: the jar was full
        // before the reader got that far back.
        QCOMPARE(catcher.warnings, QStringList());
        const QByteArrayList kept = names(jar.allCookies());
        QCOMPARE(kept.size(), MaxCookies);
        int a = 0;
        int c = 0;
        for (const QByteArray &name : kept) {
            a += name.startsWith('a') ? 1 : 0;
            c += name.startsWith('c') ? 1 : 0;
        }
        QCOMPARE(a, MaxCookiesPerDomain); // a120 .. a299
        QVERIFY(kept.contains("a120") && !kept.contains("a119"));
        // Counted from the end of the file: the 28 domains take 28 * 100 = 2800 places, a takes
        // its full share for one domain, and c gets what is left, which is fewer than its own
        // limit.
        QCOMPARE(c, MaxCookies - 2800 - MaxCookiesPerDomain); // the newest of c
        QVERIFY(kept.contains("c299") && !kept.contains("c279"));
    }

    // Least recently used first, across a restart: the file's order is the order of use.
    void leastRecentlyUsedGoFirst()
    {
        using Hivora::NetworkConstants::MaxCookiesPerDomain;
        // Each cookie has a path of its own, and /p1 does not cover /p10, so asking for one URL
        // uses exactly one cookie and leaves the others where they are in the order.
        const auto at = [](int i) {
            QNetworkCookie c = persistent("p" + QByteArray::number(i), "www.example.com", 10);
            c.setPath(QStringLiteral("/p") + QString::number(i));
            return c;
        };
        const auto url = [](int i) { return QUrl(QStringLiteral("http://www.example.com/p") + QString::number(i)); };
        {
            Jar jar;
            for (int i = 0; i < MaxCookiesPerDomain; ++i)
                QVERIFY(jar.setCookiesFromUrl({at(i)}, url(i)));
            QCOMPARE(jar.cookiesForUrl(url(0)).size(), 1); // p0 in use
            // One cookie more than the domain may hold. p0 was stored first, but the lookup made
            // it newer than p1, so p1 is the one to go.
            QVERIFY(jar.setCookiesFromUrl({at(MaxCookiesPerDomain)}, url(MaxCookiesPerDomain)));
            const QByteArrayList kept = names(jar.allCookies());
            QVERIFY(kept.contains("p0"));
            QVERIFY(!kept.contains("p1"));
        }
        Jar jar;
        // The new jar has never seen a lookup, so it can know the order from the file alone. p2 is
        // now the oldest and goes next, while p0 is still protected by its use in the previous
        // run.
        QVERIFY(jar.setCookiesFromUrl({at(MaxCookiesPerDomain + 1)}, url(MaxCookiesPerDomain + 1)));
        const QByteArrayList kept = names(jar.allCookies());
        QCOMPARE(kept.size(), MaxCookiesPerDomain);
        QVERIFY(kept.contains("p0"));
        QVERIFY(!kept.contains("p2"));
        QVERIFY(kept.contains("p3"));
    }

    // Two hosts on one community folder: jars A and B on the same file, each saving in turn.
    // Steps: "A+x" stores x (x=v stores value v), "A-x" deletes x (an expired cookie), "A!"
    // clears, "Ab:h" sets the block list, "As" saves.
    void twoHosts_data()
    {
        // The column "file" is what a third jar reads at the end, and "inB" what B holds in
        // memory. Comparing both shows that a save works in two directions: it writes the jar's
        // own changes and takes over those the other one has saved.
        QTest::addColumn<QStringList>("initial");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("file");
        QTest::addColumn<QStringList>("inB");
        QTest::addColumn<QStringList>("blocked");
        const QStringList none;
        QTest::newRow("both log-ins kept")
            << none << QStringList{"A+a", "As", "B+b", "Bs"} << QStringList{"a=value-a", "b=value-b"}
            << QStringList{"a=value-a", "b=value-b"} << none;
        QTest::newRow("both stored before either saves")
            << none << QStringList{"A+a", "B+b", "As", "Bs", "As"} << QStringList{"a=value-a", "b=value-b"}
            << QStringList{"a=value-a", "b=value-b"} << none;
        // B loaded x before A deleted it. B must not write it back just because it still has it in
        // memory: a cookie missing from the file that B did not touch was deleted elsewhere.
        QTest::newRow("a deletion is not undone")
            << QStringList{"x", "y"} << QStringList{"A-x", "As", "B+z", "Bs"} << QStringList{"y=value-y", "z=value-z"}
            << QStringList{"y=value-y", "z=value-z"} << none;
        QTest::newRow("a deletion, then the other host stores the cookie anew")
            << QStringList{"x"} << QStringList{"A-x", "As", "B+x=again", "Bs"} << QStringList{"x=again"}
            << QStringList{"x=again"} << none;
        // Both have an x, but B has not changed its own since loading. The file's value therefore
        // wins over the one in B's memory; the row below has B change it too, and then B's value
        // wins.
        QTest::newRow("the other host's new value is taken")
            << QStringList{"x"} << QStringList{"A+x=new", "As", "B+z", "Bs"} << QStringList{"x=new", "z=value-z"}
            << QStringList{"x=new", "z=value-z"} << none;
        QTest::newRow("both replace a cookie: the later save wins")
            << QStringList{"x"} << QStringList{"A+x=one", "As", "B+x=two", "Bs"} << QStringList{"x=two"}
            << QStringList{"x=two"} << none;
        // B's b was saved before the clearing and has to vanish from B's memory at its next save.
        // c was stored after the clearing, so it counts as new and is kept.
        QTest::newRow("clearing takes the other host's cookies too")
            << QStringList{"x"} << QStringList{"B+b", "Bs", "A!", "B+c", "Bs"} << QStringList{"c=value-c"}
            << QStringList{"c=value-c"} << none;
        QTest::newRow("exception lists of the other host kept")
            << none << QStringList{"Ab:blocked.test", "As", "B+b", "Bs"} << QStringList{"b=value-b"}
            << QStringList{"b=value-b"} << QStringList{"blocked.test"};
        QTest::newRow("exception lists: the later save wins")
            << none << QStringList{"Ab:one.test", "As", "Bb:two.test", "Bs"} << none << none << QStringList{"two.test"};
    }
    void twoHosts()
    {
        QFETCH(QStringList, initial);
        QFETCH(QStringList, steps);
        QFETCH(QStringList, file);
        QFETCH(QStringList, inB);
        QFETCH(QStringList, blocked);
        // Turns the text of a step into a cookie: "x" becomes x with value-x, "x=again" becomes x
        // with the value again. A negative number of days makes it a deletion.
        const auto cookieOf = [](const QString &text, int days) {
            const QStringList parts = text.split(QLatin1Char('='));
            QNetworkCookie c = persistent(parts.first().toLatin1(), "www.example.com", days);
            if (parts.size() > 1)
                c.setValue(parts.at(1).toLatin1());
            return c;
        };
        if (!initial.isEmpty()) {
            Jar writer;
            for (const QString &name : qAsConst(initial))
                QVERIFY(writer.setCookiesFromUrl({cookieOf(name, 10)}, exampleUrl()));
            writer.saveNow();
        }
        // Both jars load before the first step, so each starts from the same file and learns of
        // the other's changes only by saving. A jar that loaded later would simply read them.
        Jar a;
        Jar b;
        a.cookiesForUrl(QUrl());
        b.cookiesForUrl(QUrl());
        for (const QString &step : qAsConst(steps)) {
            Jar &jar = step.startsWith(QLatin1Char('A')) ? a : b;
            // The first character picks the jar, the second the action, and the rest is its
            // argument: "B+x=again" stores x=again in B. For the block list the rest starts with a
            // colon, which is cut off before use; "s" takes the last branch and saves.
            const QChar what = step.at(1);
            const QString rest = step.mid(2);
            if (what == QLatin1Char('+'))
                QVERIFY(jar.setCookiesFromUrl({cookieOf(rest, 10)}, exampleUrl()));
            else if (what == QLatin1Char('-'))
                jar.setCookiesFromUrl({cookieOf(rest, -1)}, exampleUrl());
            else if (what == QLatin1Char('!'))
                jar.clear();
            else if (what == QLatin1Char('b'))
                jar.setBlockedHosts({rest.mid(1)});
            else
                jar.saveNow();
            if (QTest::currentTestFailed())
                return;
        }
        // Holds for the steps as written: each change is followed by a save of the same jar, and
        // clear() saves by itself. A row that ended in an unsaved change would fail here.
        QVERIFY(!a.saver()->IsPending() && !b.saver()->IsPending()); // every change saved
        Jar fresh;
        fresh.cookiesForUrl(QUrl());
        QCOMPARE(namesAndValues(fresh.allCookies()), file);
        QCOMPARE(fresh.blockedHosts(), blocked);
        QCOMPARE(namesAndValues(b.allCookies()), inB);
        QCOMPARE(b.blockedHosts(), blocked);
    }

    // A save that fails says so once, and the next change tries again.
    void failedSaveReportsOnce_data()
    {
        // Two different obstacles with one behaviour expected: a lock that is taken, and a folder
        // that cannot exist. The second column is the end of the warning, as the start of the path
        // depends on the machine.
        QTest::addColumn<bool>("lockHeld");
        QTest::addColumn<QString>("reason");
        QTest::newRow("another host holds the lock") << true << "cookies.ini.lock: held by another process";
        QTest::newRow("no folder can be made") << false << "Cookies: the folder cannot be created";
    }
    void failedSaveReportsOnce()
    {
        QFETCH(bool, lockHeld);
        QFETCH(QString, reason);
        QDir().mkpath(m_fixture->cookiesFolder());
        QLockFile lock(m_fixture->cookiesFile() + QStringLiteral(".lock"));
        if (lockHeld) {
            // The lock the settings store takes for the file, as another host would hold it.
            QVERIFY(lock.tryLock(0));
        } else {
            QDir(m_fixture->cookiesFolder()).removeRecursively();
            // A plain file under the folder's name keeps the folder from being created, whatever
            // rights the user running the test has.
            writeFile(m_fixture->cookiesFolder(), "not a folder");
        }
        Jar jar;
        // Without the short timeout each of the two saves below would wait out the usual time for
        // a lock that is not released until later.
        jar.setLockTimeout(20);
        {
            WarningCatcher catcher;
            // Two changes and two failed saves, but one warning: a jar that cannot write would
            // otherwise fill the log with the same message at every cookie. The text must not
            // contain a cookie value either.
            QVERIFY(jar.setCookiesFromUrl({persistent("a", "www.example.com", 10)}, exampleUrl()));
            jar.saveNow();
            QVERIFY(jar.setCookiesFromUrl({persistent("b", "www.example.com", 10)}, exampleUrl()));
            jar.saveNow();
            QCOMPARE(catcher.warnings.size(), 1);
            QVERIFY2(catcher.warnings.first().startsWith(QLatin1String("CookieJar: Unable to save cookies: ")) &&
                         catcher.warnings.first().endsWith(reason),
                     qPrintable(catcher.warnings.first()));
            QVERIFY(!catcher.warnings.first().contains(QLatin1String("value-")));
        }
        if (lockHeld)
            lock.unlock();
        else
            QVERIFY(QFile::remove(m_fixture->cookiesFolder()));
        WarningCatcher catcher;
        QVERIFY(jar.setCookiesFromUrl({persistent("c", "www.example.com", 10)}, exampleUrl()));
        jar.saveNow();
        QCOMPARE(catcher.warnings, QStringList());
        // All three cookies have to arrive. The failed saves did not mark a and b as written, so
        // the first save that works includes them.
        Jar fresh;
        fresh.cookiesForUrl(QUrl());
        QCOMPARE(names(fresh.allCookies()), (QByteArrayList{"a", "b", "c"}));
    }

    // A save whose file cannot be written (on Windows: replaced while a virus scanner holds it;
    // here a folder stands in its place, and in the damaged copy's so that it stays) is tried
    // again by a timer a few times, and reported once.
    void refusedSaveTriedAgain_data()
    {
        // With 1 the folder disappears after the first retry, so the second one succeeds and the
        // count ends at 2. The value -1 equals no count of signals, so the folder stays and the
        // jar runs out of attempts.
        QTest::addColumn<int>("refusedRetries"); // retries that still meet the folder; -1: all
        QTest::addColumn<int>("retries");
        QTest::newRow("the refusal ends before the second retry") << 1 << 2;
        QTest::newRow("the refusal outlasts the retries") << -1 << Hivora::NetworkConstants::SaveRetryAttempts;
    }
    void refusedSaveTriedAgain()
    {
        QFETCH(int, refusedRetries);
        QFETCH(int, retries);
        // The folder contains another one so that it is not empty; an empty folder could simply be
        // removed to make room for the file.
        const QString inTheWay = m_fixture->cookiesFile() + QStringLiteral("/held");
        const QString damaged = m_fixture->cookiesFile() + QStringLiteral(".damaged");
        QVERIFY(QDir().mkpath(inTheWay));
        QVERIFY(QDir().mkpath(damaged + QStringLiteral("/held")));
        // Declared before the jar and so run after the jar's destructor, also when a check returns
        // early. The final save at destruction thus still meets the folders if they were meant to
        // stay.
        const auto removeFolders = qScopeGuard([&]() {
            QDir(m_fixture->cookiesFile()).removeRecursively();
            QDir(damaged).removeRecursively();
        });
        Jar jar;
        // With no delay the retries run as soon as the event loop turns, which happens while the
        // spy waits further down.
        jar.saveRetryTimer()->setInterval(0);
        // Connected before the function below, so its count already includes the current signal
        // when that function compares it with refusedRetries.
        QSignalSpy fired(jar.saveRetryTimer(), &QTimer::timeout);
        // After the jar's own slot: the retry that just ran still met the folder.
        connect(jar.saveRetryTimer(), &QTimer::timeout, this, [&]() {
            if (fired.size() == refusedRetries)
                QVERIFY(QDir(m_fixture->cookiesFile()).removeRecursively());
        });
        WarningCatcher catcher;
        QVERIFY(jar.setCookiesFromUrl({persistent("a", "www.example.com", 10)}, exampleUrl()));
        jar.saveNow();
        QVERIFY(jar.saveRetryTimer()->isActive());
        // The loop leaves early if no signal comes within the waiting time, so a jar that gives up
        // too soon fails the comparison after it and does not hang the test.
        while (fired.size() < retries && fired.wait(10000)) {
        }
        QCOMPARE(fired.size(), retries);
        QVERIFY(!jar.saveRetryTimer()->isActive());
        // Besides the one that the folder could not be read as the file.
        QCOMPARE(catcher.warnings.filter(QStringLiteral("CookieJar: Unable to save cookies: ")).size(), 1);
        if (refusedRetries < 0) {
            QVERIFY(QFileInfo(inTheWay).isDir());
            return;
        }
        // The cookie was stored once and never touched again, so it reached the file through the
        // retry alone.
        Jar fresh;
        fresh.cookiesForUrl(QUrl());
        QCOMPARE(names(fresh.allCookies()), QByteArrayList{"a"});
    }

    void noCommunityFolder()
    {
        // After the plug-in's shutdown there is no preference node, so no folder: loading
        // finds nothing and a save fails quietly.
        Hivora::HivoraPlugin::SetPreferences(nullptr);
        {
            WarningCatcher catcher;
            Jar jar;
            // The jar works in memory without a folder: the cookie is accepted although there is
            // nowhere to save it.
            QVERIFY(jar.setCookiesFromUrl({persistent("a", "www.example.com", 10)},
                                          QUrl(QStringLiteral("http://www.example.com/"))));
            jar.saveNow();
            QCOMPARE(catcher.warnings, QStringList());
        }
        // Puts the preferences back for the tests that follow. The jar is gone by then, so its
        // last save in the destructor also ran without a folder, and the file must not exist
        // afterwards.
        Hivora::HivoraPlugin::Instance(); // the environment the services read
        Hivora::HivoraPlugin::SetPreferences(m_fixture->preferences);
        QVERIFY(!QFileInfo::exists(m_fixture->cookiesFile()));
    }

    // The settings store the policies by these names, as saveRoundTrip() shows, so renaming a key
    // would make a user's stored choice unreadable. The numbers are pinned along with them.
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
    // The copy of the last good save, which sits beside the file. Loading turns to it when the
    // file is damaged, and clear() has to clean it as well.
    QString backupFile() const
    {
        return m_fixture->cookiesFile() + QStringLiteral(".bak");
    }
    // Where a file that failed its checks is moved. It keeps the original bytes, cookies included,
    // until clear() removes it.
    QString damagedFile() const
    {
        return m_fixture->cookiesFile() + QStringLiteral(".damaged");
    }

    // Provides the folder, the file path and the preferences for the whole run.
    // noCommunityFolder() takes the preferences away from the plug-in for a while, but the fixture
    // keeps them for putting back.
    QScopedPointer<PluginFixture> m_fixture;
};

QTEST_MAIN(tst_CookieJar)
#include "tst_cookiejar.moc"
