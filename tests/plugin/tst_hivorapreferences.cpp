// The preference node: its declarations, the greying of the proxy fields, the community
// folder it creates and the proxy it has re-applied, each for the host's event codes.
#include "common/testhost.h"
#include "common/testserver.h"
#include "common/waitfor.h"
#include "core/types.h"
#include "network/autosaver.h"
#include "network/networkaccessmanager.h"
#include "network/networkcookiejar.h"
#include "plugin/hivoraplugin.h"
#include "plugin/hivorapreferences.h"
#include "splash/hivorasplashscreen.h"

#include <kelvara/kernel.h>

#include <QImage>
#include <QNetworkCookie>
#include <QNetworkProxy>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

using Hivora::HivoraPlugin;
using Hivora::HivoraPreferences;
using Hivora::NetworkAccessManager;

namespace
{

// The six proxy preferences in the order the greying strings below use.
const char *const ProxyNames[] = {"Proxy server type",     "Proxy server host",
                                  "Proxy server port",     "Server requires authentication",
                                  "Proxy server username", "Proxy server password"};

// Turns the short words of the data tables into the node's attributes. A word that matches none of
// the branches yields the password attribute, which is how "password" itself is resolved, so a new
// word needs a branch of its own.
kelvara::Attribute &attribute(HivoraPreferences &node, const QString &which)
{
    if (which == QLatin1String("folder"))
        return node.CommunityFolderPreference().Attr();
    if (which == QLatin1String("enable"))
        return node.EnablePreference().Attr();
    if (which == QLatin1String("type"))
        return node.ProxyTypePreference().Attr();
    if (which == QLatin1String("host"))
        return node.ProxyHostPreference().Attr();
    if (which == QLatin1String("port"))
        return node.ProxyPortPreference().Attr();
    if (which == QLatin1String("auth"))
        return node.ProxyAuthenticationPreference().Attr();
    if (which == QLatin1String("user"))
        return node.ProxyUserNamePreference().Attr();
    return node.ProxyPasswordPreference().Attr();
}

// The order must stay that of ProxyNames, since the greying strings are read by position: letter 0
// is the type, letter 5 the password. The pointers lead into the node and are good only while it
// lives.
QList<kelvara::Attribute *> proxyAttributes(HivoraPreferences &node)
{
    return {&node.ProxyTypePreference().Attr(),     &node.ProxyHostPreference().Attr(),
            &node.ProxyPortPreference().Attr(),     &node.ProxyAuthenticationPreference().Attr(),
            &node.ProxyUserNamePreference().Attr(), &node.ProxyPasswordPreference().Attr()};
}

// "R" read-only, "E" editable, one letter per proxy preference in ProxyNames order.
QString greyingOf(HivoraPreferences &node)
{
    // Reads the state from the attributes themselves, so it shows the result whether an event, the
    // constructor or setGreying() brought it about.
    QString out;
    for (kelvara::Attribute *a : proxyAttributes(node))
        out += a->IsConst() ? QLatin1Char('R') : QLatin1Char('E');
    return out;
}

// Puts all six fields into one known state, bypassing the node's own rules, so that a letter that
// differs afterwards was changed by the event.
void setGreying(HivoraPreferences &node, bool readOnly)
{
    for (kelvara::Attribute *a : proxyAttributes(node))
        a->SetConst(readOnly);
}

// The spelling matters: the attributes and the settings store hold booleans as these words, as the
// defaults in declarations() show.
QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

// Each row of each test gets a node, a temporary directory and an empty "Preferences" group of its
// own from init(), and cleanup() takes the node down again. A test that replaces or gives away the
// node must leave m_node either valid or null for cleanup().
class tst_HivoraPreferences : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void declarations();
    void valuesPersist();

    void greying_data();
    void greying();
    void greyingAtStart_data();
    void greyingAtStart();

    void communityFolder_data();
    void communityFolder();

    void proxyReapplied_data();
    void proxyReapplied();

    void enableSwitchesSplashPicture();

    void clearCookies_data();
    void clearCookies();

private:
    // Owned by the test and registered with the plug-in at the same time. Null once something else
    // has deleted it.
    HivoraPreferences *m_node = nullptr;
    // Replaced in init(), which removes the directory of the row before; the last one goes with
    // the test object.
    QScopedPointer<QTemporaryDir> m_dir;
};

void tst_HivoraPreferences::initTestCase()
{
    initTestHost();
}

void tst_HivoraPreferences::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    kelvara::Kernel()->SetDataDirectory(m_dir->filePath(QStringLiteral("Kelvara/Data")));
    // The settings outlive a row: valuesPersist() leaves a proxy there, for instance. They must be
    // gone before the node is constructed, because it takes its values and its greying from them
    // at that moment.
    QSettings().remove(QStringLiteral("Preferences"));
    m_node = new HivoraPreferences;
    HivoraPlugin::Instance(); // the environment the services read
    // The network manager takes its proxy from the registered node, so registration has to precede
    // any use of the network.
    HivoraPlugin::SetPreferences(m_node);
}

void tst_HivoraPreferences::cleanup()
{
    // The manager goes first, while the node it was set up from is still registered. The node is
    // then unregistered before it is deleted, so the plug-in is at no time left with a dangling
    // pointer. A null m_node makes the delete a no-op.
    NetworkAccessManager::DestroyInstance();
    HivoraPlugin::SetPreferences(nullptr);
    delete m_node;
    m_node = nullptr;
}

// Compares the attributes by index, so their order of declaration is checked along with their
// names, groups and defaults.
void tst_HivoraPreferences::declarations()
{
    struct Expected {
        const char *name, *group, *defaultValue;
    };
    const Expected expected[] = {
        {"Kelvara Community", "Paths", ""},
        {"Enable Kelvara Community", "Kelvara Community", "true"},
        {"Proxy server type", "Kelvara Community", "0"},
        {"Proxy server host", "Kelvara Community", ""},
        {"Proxy server port", "Kelvara Community", "0"},
        {"Server requires authentication", "Kelvara Community", "false"},
        {"Proxy server username", "Kelvara Community", ""},
        {"Proxy server password", "Kelvara Community", ""},
        {"Clear cookies", "Kelvara Community", ""},
    };
    const QList<kelvara::Attribute *> all = kelvara::Attribute::All();
    QCOMPARE(all.size(), 9); // the watches are nameless and not listed
    for (int i = 0; i < 9; ++i) {
        QCOMPARE(all.at(i)->Name(), QLatin1String(expected[i].name));
        QCOMPARE(all.at(i)->TranslatedName(), QLatin1String(expected[i].name));
        QCOMPARE(all.at(i)->Group(), QLatin1String(expected[i].group));
        QCOMPARE(all.at(i)->TranslatedGroup(), QLatin1String(expected[i].group));
        // An expected "" matches a null string as well as an empty one.
        QCOMPARE(all.at(i)->DefaultValue(), QLatin1String(expected[i].defaultValue));
        QCOMPARE(all.at(i)->Owner(), m_node);
    }
    // Index 8 is "Clear cookies", the one entry that is an action instead of a value and that has
    // a question to put to the user.
    QCOMPARE(all.at(8)->ValueType(), kelvara::Attribute::Type::Action);
    QVERIFY(!m_node->ClearCookiesPreference().Attr().Question().isEmpty());
    // The defaults (enabled, proxy Off) grey every proxy field but the type from the start.
    QVERIFY(!m_node->CommunityFolderPreference().Attr().IsConst());
    QVERIFY(!m_node->EnablePreference().Attr().IsConst());
    QCOMPARE(greyingOf(*m_node), QStringLiteral("ERRRRR"));
    // The position in this list is the number ProxyType() returns, so a 2 in the tables of the
    // other tests stands for HTTP and a 1 for SOCKS5.
    QCOMPARE(m_node->ProxyTypePreference().Attr().Items(),
             (QStringList{QStringLiteral("Off"), QStringLiteral("SOCKS5"), QStringLiteral("HTTP")}));
    QVERIFY(m_node->IsCommunityEnabled());
    QCOMPARE(m_node->ProxyType(), 0);
    QCOMPARE(m_node->ProxyPort(), 0u);
    QVERIFY(!m_node->ProxyRequiresAuthentication());
    QVERIFY(m_node->CommunityFolder().isEmpty());
}

// The host keeps the values in its settings store; a new node reads them back.
void tst_HivoraPreferences::valuesPersist()
{
    // These values differ from the defaults checked in declarations(), so finding them in the
    // second node proves that they were stored.
    m_node->ProxyTypePreference().Attr().Edit(QStringLiteral("2"));
    m_node->ProxyHostPreference().Attr().Edit(QStringLiteral("proxy.example"));
    m_node->ProxyPortPreference().Attr().Edit(QStringLiteral("3128"));
    m_node->ProxyAuthenticationPreference().Attr().Edit(QStringLiteral("true"));
    m_node->ProxyUserNamePreference().Attr().Edit(QStringLiteral("user"));
    m_node->ProxyPasswordPreference().Attr().Edit(QStringLiteral("secret"));
    m_node->SetCommunityFolder(m_dir->filePath(QStringLiteral("C")));
    // The key is "Preferences", the group and the attribute's name. greyingAtStart_data() relies
    // on the same layout when it plants values for a node to find.
    QCOMPARE(QSettings().value(QStringLiteral("Preferences/Kelvara Community/Proxy server host")).toString(),
             QStringLiteral("proxy.example"));

    // The teardown order of cleanup(), followed by a rebuild that leaves out the clearing of the
    // settings done in init(). What the new node knows can therefore come from the store alone.
    NetworkAccessManager::DestroyInstance();
    HivoraPlugin::SetPreferences(nullptr);
    delete m_node;
    m_node = new HivoraPreferences;
    HivoraPlugin::Instance(); // the environment the services read
    HivoraPlugin::SetPreferences(m_node);
    QCOMPARE(m_node->ProxyType(), 2);
    QCOMPARE(m_node->ProxyHost(), QStringLiteral("proxy.example"));
    QCOMPARE(m_node->ProxyPort(), 3128u);
    QVERIFY(m_node->ProxyRequiresAuthentication());
    QCOMPARE(m_node->ProxyUserName(), QStringLiteral("user"));
    QCOMPARE(m_node->CommunityFolder(), m_dir->filePath(QStringLiteral("C")));
    // The proxy password is kept for the session only: the settings store is a plain file.
    QCOMPARE(m_node->ProxyPassword(), QString());
    QVERIFY(!QSettings().contains(QStringLiteral("Preferences/Kelvara Community/Proxy server password")));
}

void tst_HivoraPreferences::greying_data()
{
    QTest::addColumn<QString>("attribute"); // the preference the event concerns
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("enable");
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("auth");
    // type, host, port, auth, user, password: R read-only, E editable, - as before the event
    QTest::addColumn<QString>("expected");

    QTest::newRow("enable off greys all six") << "enable" << 0 << false << 2 << true << "RRRRRR";
    QTest::newRow("enable off, proxy Off") << "enable" << 0 << false << 0 << false << "RRRRRR";
    QTest::newRow("enable on, Off: only the type editable") << "enable" << 0 << true << 0 << false << "ERRRRR";
    // An enable event gives user and password the state of host and port without looking at the
    // authentication switch. The same values arriving through a type event give "-EEERR" instead.
    QTest::newRow("enable on, HTTP, auth off: user and password follow the type")
        << "enable" << 0 << true << 2 << false << "EEEEEE";
    QTest::newRow("enable on, SOCKS5, auth on") << "enable" << 0 << true << 1 << true << "EEEEEE";
    // A type event leaves the type field itself as it was, hence the leading dash, while an enable
    // event sets all six letters.
    QTest::newRow("type Off") << "type" << 0 << true << 0 << true << "-RRRRR";
    QTest::newRow("type SOCKS5, auth off") << "type" << 0 << true << 1 << false << "-EEERR";
    QTest::newRow("type HTTP, auth on") << "type" << 0 << true << 2 << true << "-EEEEE";
    QTest::newRow("type HTTP while disabled still follows the type") << "type" << 0 << false << 2 << false << "-EEERR";
    // An authentication event reaches the last two fields alone, and it does so even with the
    // proxy Off, as the third of these rows shows.
    QTest::newRow("auth on") << "auth" << 0 << true << 2 << true << "----EE";
    QTest::newRow("auth off") << "auth" << 0 << true << 2 << false << "----RR";
    QTest::newRow("auth on with proxy Off") << "auth" << 0 << true << 0 << true << "----EE";
    // The values are chosen so that an enable event would grey everything, which makes an unwanted
    // reaction visible.
    for (const char *which : {"host", "port", "user", "password", "folder"})
        QTest::addRow("%s: no change", which) << QString::fromLatin1(which) << 0 << false << 2 << true << "------";
    QTest::newRow("code 1 acts like 0") << "type" << 1 << true << 1 << false << "-EEERR";
    QTest::newRow("code 2 acts like 0") << "enable" << 2 << false << 2 << true << "RRRRRR";
    // With code 0 or 2 these same values give "RRRRRR", so an unchanged state shows that the code
    // was ignored.
    for (int code : {3, 4, 100, -1, -100})
        QTest::addRow("code %d: nothing", code) << "enable" << code << false << 2 << true << "------";
    // With code 0 the type Off would give "-RRRRR", so this row fails if code 3 is acted upon.
    QTest::newRow("code 3 on the type: nothing") << "type" << 3 << true << 0 << false << "------";
}

// Each row runs from both starting points, so "editable" and "unchanged" are told apart.
void tst_HivoraPreferences::greying()
{
    // This local hides the helper function of the same name, which is why the call below is
    // written with a leading "::".
    QFETCH(QString, attribute);
    QFETCH(int, code);
    QFETCH(bool, enable);
    QFETCH(int, type);
    QFETCH(bool, auth);
    QFETCH(QString, expected);

    // With false as second argument the values go in without an event, so the Notify() below is
    // the single trigger under test.
    m_node->EnablePreference().Attr().SetValue(boolText(enable), false);
    m_node->ProxyTypePreference().Attr().SetValue(QString::number(type), false);
    m_node->ProxyAuthenticationPreference().Attr().SetValue(boolText(auth), false);
    for (bool initiallyReadOnly : {false, true}) {
        setGreying(*m_node, initiallyReadOnly);
        ::attribute(*m_node, attribute).Notify(code);
        // For example "-EEERR" becomes "EEEERR" when the fields started editable and "REEERR" when
        // they started read-only.
        QString want = expected;
        want.replace(QLatin1Char('-'), initiallyReadOnly ? QLatin1Char('R') : QLatin1Char('E'));
        QCOMPARE(greyingOf(*m_node), want);
    }
}

void tst_HivoraPreferences::greyingAtStart_data()
{
    QTest::addColumn<bool>("enable");
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("auth");
    QTest::addColumn<QString>("expected"); // as in greying

    QTest::newRow("Off") << true << 0 << false << "ERRRRR";
    QTest::newRow("Off, authentication kept on") << true << 0 << true << "ERRRRR";
    // Unlike an enable event with the same values, the start takes the authentication switch into
    // account and keeps user and password read-only.
    QTest::newRow("SOCKS5 without authentication") << true << 1 << false << "EEEERR";
    QTest::newRow("HTTP with authentication") << true << 2 << true << "EEEEEE";
    QTest::newRow("disabled") << false << 2 << true << "RRRRRR";
}

// The stored values of an earlier run decide the greying as the node is made, before any
// event: the preference window may be the first to look.
void tst_HivoraPreferences::greyingAtStart()
{
    QFETCH(bool, enable);
    QFETCH(int, type);
    QFETCH(bool, auth);
    QFETCH(QString, expected);

    // The node from init() has already read an empty store, so it is replaced by one constructed
    // after the values are written. It is unregistered before it is deleted.
    HivoraPlugin::SetPreferences(nullptr);
    delete m_node;
    m_node = nullptr;
    // QSettings objects for the same store share their values within a process, so no sync() is
    // needed before the node reads them.
    QSettings settings;
    settings.setValue(QStringLiteral("Preferences/Kelvara Community/Enable Kelvara Community"), boolText(enable));
    settings.setValue(QStringLiteral("Preferences/Kelvara Community/Proxy server type"), QString::number(type));
    settings.setValue(QStringLiteral("Preferences/Kelvara Community/Server requires authentication"), boolText(auth));

    m_node = new HivoraPreferences;
    HivoraPlugin::SetPreferences(m_node);
    // Shows that the planted keys were found. Otherwise the greying would be compared for the
    // defaults.
    QCOMPARE(m_node->ProxyType(), type);
    QCOMPARE(greyingOf(*m_node), expected);
}

void tst_HivoraPreferences::communityFolder_data()
{
    QTest::addColumn<QString>("folder"); // below the test's folder
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("created");

    QTest::newRow("missing folder created") << "Community" << 0 << true;
    QTest::newRow("on code 1") << "Community" << 1 << true;
    QTest::newRow("on code 2") << "Community" << 2 << true;
    QTest::newRow("not on code 3") << "Community" << 3 << false;
    QTest::newRow("not on code -1") << "Community" << -1 << false;
    // Neither the folder nor its missing parent may appear; the listing in communityFolder() has
    // to stay empty.
    QTest::newRow("one level only: parent missing") << "Missing/Community" << 0 << false;
}

void tst_HivoraPreferences::communityFolder()
{
    QFETCH(QString, folder);
    QFETCH(int, code);
    QFETCH(bool, created);
    const QString path = m_dir->filePath(folder);
    kelvara::Attribute &preference = m_node->CommunityFolderPreference().Attr();
    // Set without an event, so the folder is still missing when Notify() runs, which the next line
    // makes sure of.
    preference.SetValue(path, false);
    QVERIFY(!QFileInfo::exists(path));

    preference.Notify(code);
    QCOMPARE(QFileInfo(path).isDir(), created);
    // Lists the whole temporary directory, so a stray folder would be noticed as well, be it
    // "Missing" or the data directory that init() merely names.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             created ? QStringList{folder} : QStringList());
    // An event for a folder that exists leaves it alone.
    preference.Notify(code);
    QCOMPARE(QFileInfo(path).isDir(), created);
}

void tst_HivoraPreferences::proxyReapplied_data()
{
    QTest::addColumn<QString>("attribute");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("managerBefore"); // the network was in use before the event
    QTest::addColumn<bool>("applied");

    for (const char *which : {"type", "host", "port", "auth", "user", "password"}) {
        QTest::addRow("%s, code 0", which) << QString::fromLatin1(which) << 0 << true << true;
        QTest::addRow("%s, code 0, no manager yet: created then", which)
            << QString::fromLatin1(which) << 0 << false << true;
        // Codes 1 and 2 count as changes for the greying and the community folder, but the proxy
        // is re-applied for code 0 alone.
        QTest::addRow("%s, code 1", which) << QString::fromLatin1(which) << 1 << true << false;
        QTest::addRow("%s, code 2", which) << QString::fromLatin1(which) << 2 << true << false;
    }
    // Here the manager first comes into being through the test's own Instance() call after the
    // event, so it picks up the last host name.
    QTest::newRow("host, code 1, no manager: none created") << "host" << 1 << false << false;
    QTest::newRow("host, code 3") << "host" << 3 << true << false;
    QTest::newRow("host, code -1") << "host" << -1 << true << false;
    QTest::newRow("enable, code 0") << "enable" << 0 << true << false;
    QTest::newRow("folder, code 0") << "folder" << 0 << true << false;
}

// The proxy host changes silently around the event; the host the manager ends up with tells
// whether the event re-applied the proxy, and whether the event created the manager.
void tst_HivoraPreferences::proxyReapplied()
{
    QFETCH(QString, attribute);
    QFETCH(int, code);
    QFETCH(bool, managerBefore);
    QFETCH(bool, applied);

    // The manager's cookie file lies below the community folder, so that folder is kept inside the
    // temporary directory.
    m_node->CommunityFolderPreference().Attr().SetValue(m_dir->filePath(QStringLiteral("Community")), false);
    m_node->ProxyTypePreference().Attr().SetValue(QStringLiteral("2"), false);
    m_node->ProxyPortPreference().Attr().SetValue(QStringLiteral("3128"), false);
    kelvara::Attribute &host = m_node->ProxyHostPreference().Attr();
    host.SetValue(QStringLiteral("before.invalid"), false);
    // Instance() makes the manager on first use with the proxy of that moment, here
    // "before.invalid". In the other case any manager is removed, so that the event finds none.
    if (managerBefore)
        QCOMPARE(NetworkAccessManager::Instance()->proxy().hostName(), QStringLiteral("before.invalid"));
    else
        NetworkAccessManager::DestroyInstance();

    // Three host names mark three moments. For "type" with code 0 the event applies
    // "event.invalid"; with code 1 a manager made earlier keeps "before.invalid".
    host.SetValue(QStringLiteral("event.invalid"), false);
    ::attribute(*m_node, attribute).Notify(code);
    // Had the event made no manager, Instance() below would make one now and read this name, which
    // tells that case from a manager created by the event.
    host.SetValue(QStringLiteral("after.invalid"), false);

    const QNetworkProxy proxy = NetworkAccessManager::Instance()->proxy();
    const QString expected = applied         ? QStringLiteral("event.invalid")
                             : managerBefore ? QStringLiteral("before.invalid")
                                             : QStringLiteral("after.invalid");
    QCOMPARE(proxy.hostName(), expected);
    // The stored type 2 must arrive as HTTP. Type and port are the same in all rows; the host name
    // alone carries the timing.
    QCOMPARE(proxy.type(), QNetworkProxy::HttpProxy);
    QCOMPARE(proxy.port(), quint16(3128));
}

// With the plug-in initialized there is a splash screen: the enable switch withdraws its cached
// picture and brings it back.
void tst_HivoraPreferences::enableSwitchesSplashPicture()
{
    TestServer site; // the start-up check goes here, not to the real site
    QVERIFY(site.start());
    QSettings settings;
    // The address has to be in the settings before Initialize(), which sends the start-up request.
    settings.setValue(QStringLiteral("Hivora/CommunityHost"), site.host());
    settings.setValue(QStringLiteral("Hivora/CommunityScheme"), QStringLiteral("http"));
    settings.setValue(QStringLiteral("Hivora/CommunityPort"), site.port());
    kelvara::Kernel()->SetSafeWritableDirectory(m_dir->filePath(QStringLiteral("Writable")));

    HivoraPlugin *plugin = HivoraPlugin::Instance();
    plugin->Initialize();
    QVERIFY(HivoraPlugin::SplashScreen());
    // The request arrives asynchronously, so the test waits for it, and expects exactly one.
    WAIT_COMPARE(site.requests("/images/splash/splashScreen.xml").size(), 1);

    const QString on = Hivora::HivoraSplashScreen::ImagePath();
    const QString off = Hivora::HivoraSplashScreen::OffImagePath();
    // QImage::save() creates no directories, so the folder of the picture is made first.
    QVERIFY(QDir().mkpath(QFileInfo(on).absolutePath()));
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::red);
    QVERIFY(picture.save(on, "PNG"));

    kelvara::Attribute &enable = m_node->EnablePreference().Attr();
    // The value is set silently before the event because the handler acts on the value it finds:
    // false moves the picture to the off path, true moves it back.
    enable.SetValue(QStringLiteral("false"), false);
    enable.Notify(0);
    QVERIFY(!QFileInfo::exists(on));
    QVERIFY(QFileInfo::exists(off));
    enable.SetValue(QStringLiteral("true"), false);
    enable.Notify(0);
    QVERIFY(QFileInfo::exists(on));
    QVERIFY(!QFileInfo::exists(off));
    // The value now asks for the picture to be withdrawn, so its staying in place shows that code
    // 7 was ignored.
    enable.SetValue(QStringLiteral("false"), false);
    enable.Notify(7); // not an event of this host: nothing moves
    QVERIFY(QFileInfo::exists(on));

    plugin->Shutdown(); // deletes the splash screen and the node
    QVERIFY(!HivoraPlugin::SplashScreen());
    QVERIFY(!HivoraPlugin::Preferences());
    // The node is already deleted at this point; without the reset cleanup() would delete it a
    // second time.
    m_node = nullptr;
    // init() clears "Preferences" but not this group, so the address of the server that ends with
    // this test would stay behind for later ones.
    settings.remove(QStringLiteral("Hivora"));
    NetworkAccessManager::DestroyInstance(); // drops its keep-alive connection to the site
}

void tst_HivoraPreferences::clearCookies_data()
{
    QTest::addColumn<int>("event");
    QTest::addColumn<bool>("cleared");
    QTest::newRow("chosen by the user") << int(Hivora::PreferenceEvent::Edited) << true;
    QTest::newRow("set by the plug-in") << int(Hivora::PreferenceEvent::SetByPlugin) << false;
    QTest::newRow("defaults restored") << int(Hivora::PreferenceEvent::RestoredDefault) << false;
}

// The action empties the shared manager's jar and the cookie file at once, the user's choice
// only.
void tst_HivoraPreferences::clearCookies()
{
    QFETCH(int, event);
    QFETCH(bool, cleared);
    m_node->SetCommunityFolder(m_dir->filePath(QStringLiteral("Community")));
    // The cast gives null if the manager uses another jar class, and the check below then ends the
    // test before the pointer is used.
    auto *jar = qobject_cast<Hivora::NetworkCookieJar *>(NetworkAccessManager::Instance()->cookieJar());
    QVERIFY(jar);
    QNetworkCookie login("login", "secret-value");
    // An expiry date makes this a persistent cookie; without one it would be a session cookie.
    login.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(10));
    const QUrl site(QStringLiteral("http://www.example.com/"));
    QVERIFY(jar->setCookiesFromUrl({login}, site));
    // Writes the cookie out now, so that the file holds it before the event.
    jar->saver()->flushPendingSave();
    const QString file = m_dir->filePath(QStringLiteral("Community/Cookies/cookies.ini"));
    // Opens the file anew on each call and so sees what is on disk at that time. A file that
    // cannot be opened reads as empty.
    const auto fileText = [&file] {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    // Without this precondition, finding no cookie after the action would prove nothing.
    QVERIFY(fileText().contains("secret-value"));

    m_node->ClearCookiesPreference().Attr().Notify(event);
    QCOMPARE(jar->cookiesForUrl(site).isEmpty(), cleared);
    QCOMPARE(fileText().contains("secret-value"), !cleared);
    // In the cleared case as in the others the file remains, with its "cookies" key in place; it
    // is not deleted.
    QVERIFY(fileText().contains("cookies="));
    // No save may be waiting: the emptied jar is written during the event itself, not later by the
    // saver.
    QVERIFY(!jar->saver()->IsPending());
}

QTEST_MAIN(tst_HivoraPreferences)
#include "tst_hivorapreferences.moc"
