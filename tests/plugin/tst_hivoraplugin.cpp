// The plug-in object's own rules: enablement, community addresses, data folders and the
// listing of installed content.
#include "common/testhost.h"
#include "core/community.h"
#include "network/networkaccessmanager.h"
#include "plugin/hivoraplugin.h"
#include "plugin/hivorapreferences.h"

#include <kelvara/kernel.h>

#include <QFile>
#include <QNetworkProxy>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

using Hivora::DirectoryKind;
using Hivora::HivoraPlugin;
using Hivora::HivoraPreferences;

namespace Community = Hivora::Community;

using Settings = QMap<QString, QString>; // Hivora settings group: key -> value
// Lets QTest::addColumn and QFETCH carry the map through QVariant. The alias is needed as well:
// the comma in QMap<QString, QString> would split the macro's argument in two.
Q_DECLARE_METATYPE(Settings)

class tst_HivoraPlugin : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Qt Test runs init() and cleanup() around each data row, not once per test function, so a row
    // starts with its own folder and with the settings the previous cleanup() restored.
    void init();
    void cleanup();

    void isEnabled_data();
    void isEnabled();
    void isEnabledWithoutPreferenceNode();
    void initializeBringsUpTheSharedManager();

    void siteRoot_data();
    void siteRoot();
    void pageUrl_data();
    void pageUrl();
    void openPageWithoutWindowDoesNothing();

    void directory_data();
    void directory();
    void directoryFollowsPreferenceChanges();
    void directoryWithoutPreferenceNode();

    void listContent_data();
    void listContent();

private:
    // Asks the plug-in anew at each use. Shutdown() deletes the node and cleanup() puts another in
    // its place, so a pointer kept across tests would dangle. Null between the two.
    static HivoraPreferences *preferences() { return HivoraPlugin::Preferences(); }
    // Replaced by init(). A row's folder stays on disk until the next row's init() or the end of
    // the test object, and is then removed with its contents.
    QScopedPointer<QTemporaryDir> m_dir;
};

// Registers the plug-ins once for the whole run. The tests that call Shutdown() lose the
// preference node but still find the plug-in object. A failed check here makes Qt Test skip the
// test functions.
void tst_HivoraPlugin::initTestCase()
{
    initTestHost();
    Hivora::InitializePlugin();
    QVERIFY(HivoraPlugin::Instance());
    QVERIFY(preferences());
    // The community window's plug-in first, then the Installed Content window's and Transfers.
    QCOMPARE(kelvara::Kernel()->WindowPlugins().size(), 3);
    // The size check above returns from the function when it fails, so first(), at(1) and at(2)
    // stay within the list.
    QCOMPARE(kelvara::Kernel()->WindowPlugins().first(), HivoraPlugin::Instance());
    QCOMPARE(kelvara::Kernel()->WindowPlugins().at(1)->Title(), QStringLiteral("Installed Content"));
    QCOMPARE(kelvara::Kernel()->WindowPlugins().at(2)->Title(), QStringLiteral("Transfers"));
}

void tst_HivoraPlugin::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    // Two levels below the temporary folder on purpose: the default community folder is derived
    // from this path and so lands inside the temporary folder too.
    kelvara::Kernel()->SetDataDirectory(m_dir->filePath(QStringLiteral("Kelvara/Data")));
}

// Undoes what a row may have changed, and runs after a failed row as well. State a new test
// touches beyond this has to be added here or restored by the test itself, as the proxy test does.
void tst_HivoraPlugin::cleanup()
{
    qunsetenv("KELVARA_ENABLE_WEB_COMMUNITY");
    kelvara::Kernel()->SetBetaVersion(false);
    // Has to come before the two preference resets below, which would go through a null pointer
    // after a test that called Shutdown().
    if (!preferences())
        HivoraPlugin::SetPreferences(new HivoraPreferences);
    preferences()->EnablePreference().Attr().SetValue(QStringLiteral("true"), false);
    preferences()->SetCommunityFolder(QString());
    // Removes the whole group, CommunityHost, CommunityScheme and CommunityPort included.
    // siteRoot_data() depends on that when it reads the default host.
    QSettings().remove(QStringLiteral("Hivora"));
}

// The rows spell out one rule: the preference must be on, and a beta version needs the environment
// variable as well. The variable's presence counts, not its value, and it cannot turn on what the
// preference turns off.
void tst_HivoraPlugin::isEnabled_data()
{
    QTest::addColumn<bool>("beta");
    QTest::addColumn<QByteArray>("variable"); // null: not set
    QTest::addColumn<bool>("preference");
    QTest::addColumn<bool>("enabled");

    QTest::newRow("release, no variable, on") << false << QByteArray() << true << true;
    QTest::newRow("release, no variable, off") << false << QByteArray() << false << false;
    QTest::newRow("release, variable, on") << false << QByteArray("1") << true << true;
    QTest::newRow("release, variable, off") << false << QByteArray("1") << false << false;
    QTest::newRow("beta, no variable, on") << true << QByteArray() << true << false;
    QTest::newRow("beta, no variable, off") << true << QByteArray() << false << false;
    QTest::newRow("beta, variable, on") << true << QByteArray("1") << true << true;
    QTest::newRow("beta, variable, off") << true << QByteArray("1") << false << false;
    QTest::newRow("beta, variable set to 0 counts as set") << true << QByteArray("0") << true << true;
    // QByteArray("") is empty but not null, so this row does set the variable, unlike the rows
    // with QByteArray().
    QTest::newRow("beta, variable set but empty") << true << QByteArray("") << true << true;
}

void tst_HivoraPlugin::isEnabled()
{
    QFETCH(bool, beta);
    QFETCH(QByteArray, variable);
    QFETCH(bool, preference);
    QFETCH(bool, enabled);

    kelvara::Kernel()->SetBetaVersion(beta);
    // Tests for null rather than for empty; with isEmpty() the "set but empty" row would run
    // without the variable.
    if (!variable.isNull())
        qputenv("KELVARA_ENABLE_WEB_COMMUNITY", variable);
    // Checks the row's own premise first: a variable inherited from the shell that started the
    // test would otherwise make the "no variable" beta rows fail for a reason hard to see.
    QCOMPARE(qEnvironmentVariableIsSet("KELVARA_ENABLE_WEB_COMMUNITY"), !variable.isNull());
    preferences()->EnablePreference().Attr().SetValue(preference ? QStringLiteral("true") : QStringLiteral("false"),
                                                      false);
    QCOMPARE(HivoraPlugin::Instance()->IsEnabled(), enabled);
}

// Before the initializer and after Shutdown the feature counts as disabled, whatever else holds.
void tst_HivoraPlugin::isEnabledWithoutPreferenceNode()
{
    // Deletes the preference node only; Instance() still answers afterwards. cleanup() makes the
    // new node for the next test.
    HivoraPlugin::Instance()->Shutdown();
    QVERIFY(!preferences());
    QVERIFY(!HivoraPlugin::Instance()->IsEnabled());
    HivoraPlugin::Instance()->Shutdown(); // a second time finds nothing to delete
    QVERIFY(!preferences());
}

// The splash screen's manager is the shared one, made before any window exists and without a
// parent: a proxy change made after Initialize does not show in it until it is applied.
void tst_HivoraPlugin::initializeBringsUpTheSharedManager()
{
    kelvara::Kernel()->SetSafeWritableDirectory(m_dir->filePath(QStringLiteral("Writable")));
    // A manager left from earlier use would keep the proxy it was made with, and the port compared
    // below would say nothing about Initialize().
    Hivora::NetworkAccessManager::DestroyInstance();
    // The splash check goes through this proxy: a closed port on the loopback, so nothing leaves.
    QSettings().setValue(QStringLiteral("Hivora/CommunityHost"), QStringLiteral("127.0.0.1"));
    // The three proxy values have to be in place before Initialize(), since the manager takes its
    // proxy from them when it is made.
    preferences()->ProxyTypePreference().Attr().SetValue(QStringLiteral("2"), false);
    preferences()->ProxyHostPreference().Attr().SetValue(QStringLiteral("127.0.0.1"), false);
    preferences()->ProxyPortPreference().Attr().SetValue(QStringLiteral("9"), false);

    HivoraPlugin::Instance()->Initialize();
    QVERIFY(HivoraPlugin::SplashScreen());
    // Initialize() brings up the splash screen alone; the community browser does not exist yet.
    QVERIFY(!HivoraPlugin::Browser());
    // Tells the two possible managers apart. One made by the Instance() call below would read port
    // 10; port 9 shows that it already existed when Initialize() returned.
    preferences()->ProxyPortPreference().Attr().SetValue(QStringLiteral("10"), false);
    Hivora::NetworkAccessManager *manager = Hivora::NetworkAccessManager::Instance();
    QCOMPARE(manager->proxy().port(), quint16(9));
    // No window or plug-in object owns the manager, so closing one cannot delete it.
    // DestroyInstance() ends its life.
    QCOMPARE(manager->parent(), nullptr);

    const QList<kelvara::Attribute *> proxy{&preferences()->ProxyTypePreference().Attr(),
                                            &preferences()->ProxyHostPreference().Attr(),
                                            &preferences()->ProxyPortPreference().Attr()};
    // cleanup() does not restore the proxy preferences, so it is done here. It must happen before
    // Shutdown(), which deletes the node these attribute pointers lead into.
    for (kelvara::Attribute *a : proxy)
        a->ResetToDefault();
    HivoraPlugin::Instance()->Shutdown();
    QVERIFY(!HivoraPlugin::SplashScreen());
    QVERIFY(!preferences()); // Shutdown took the node; cleanup() makes a new one
    // Otherwise later users of the shared manager would still go through the proxy on port 9.
    Hivora::NetworkAccessManager::DestroyInstance();
}

void tst_HivoraPlugin::siteRoot_data()
{
    QTest::addColumn<Settings>("settings");
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("host");       // what host-name tests compare against
    QTest::addColumn<QString>("hostHeader"); // the upload's Host header

    // Qt Test calls the data function before the first row's init() and before siteRoot() stores a
    // setting, so this is the built-in default, provided no earlier test left a CommunityHost
    // behind.
    const QString defaultHost = Community::Host();
    QTest::newRow("nothing set: https on the default host")
        << Settings() << QStringLiteral("https://") + defaultHost << defaultHost << defaultHost;
    QTest::newRow("host set") << Settings{{QStringLiteral("CommunityHost"), QStringLiteral("site.example")}}
                              << "https://site.example"
                              << "site.example"
                              << "site.example";
    QTest::newRow("plain http when the setting says so")
        << Settings{{QStringLiteral("CommunityHost"), QStringLiteral("127.0.0.1")},
                    {QStringLiteral("CommunityScheme"), QStringLiteral("http")}}
        << "http://127.0.0.1"
        << "127.0.0.1"
        << "127.0.0.1";
    QTest::newRow("scheme in upper case") << Settings{{QStringLiteral("CommunityHost"), QStringLiteral("h")},
                                                      {QStringLiteral("CommunityScheme"), QStringLiteral("HTTP")}}
                                          << "http://h"
                                          << "h"
                                          << "h";
    QTest::newRow("unknown scheme falls back to https")
        << Settings{{QStringLiteral("CommunityHost"), QStringLiteral("h")},
                    {QStringLiteral("CommunityScheme"), QStringLiteral("ftp")}}
        << "https://h"
        << "h"
        << "h";
    QTest::newRow("port set") << Settings{{QStringLiteral("CommunityHost"), QStringLiteral("127.0.0.1")},
                                          {QStringLiteral("CommunityScheme"), QStringLiteral("http")},
                                          {QStringLiteral("CommunityPort"), QStringLiteral("8080")}}
                              << "http://127.0.0.1:8080"
                              << "127.0.0.1"
                              << "127.0.0.1:8080";
    for (const char *bad : {"0", "65536", "-1", "eighty"})
        QTest::addRow("port %s ignored", bad) << Settings{{QStringLiteral("CommunityHost"), QStringLiteral("h")},
                                                          {QStringLiteral("CommunityPort"), QLatin1String(bad)}}
                                              << "https://h"
                                              << "h"
                                              << "h";
}

void tst_HivoraPlugin::siteRoot()
{
    QFETCH(Settings, settings);
    QFETCH(QString, root);
    QFETCH(QString, host);
    QFETCH(QString, hostHeader);
    {
        // The block destroys the store before the addresses are read, which ends the group and
        // writes out pending changes. An empty map stores nothing and leaves the defaults in
        // force.
        QSettings store;
        store.beginGroup(QStringLiteral("Hivora"));
        for (auto it = settings.cbegin(); it != settings.cend(); ++it)
            store.setValue(it.key(), it.value());
    }
    QCOMPARE(Community::SiteRootUrl(), root);
    QCOMPARE(Community::Host(), host);
    QCOMPARE(Community::HostAndPort(), hostHeader);
    // Every other address hangs off that one root.
    QCOMPARE(Community::HomeUrl(), root + QStringLiteral("/hivora"));
    QCOMPARE(Community::CheckLoginUrl(), root + QStringLiteral("/hivora/checklogin"));
    QCOMPARE(Community::SplashDescriptionUrl(), root + QStringLiteral("/images/splash/splashScreen.xml"));
    QCOMPARE(Community::SplashImageUrl(), root + QStringLiteral("/images/splash/splashScreen.png"));
    // The argument is appended as the query, after the question mark.
    QCOMPARE(Community::UploadUrl(QStringLiteral("stamp")), root + QStringLiteral("/ajax/_kvlupx?stamp"));
    QCOMPARE(Community::PageUrl(3), root + QStringLiteral("/hivora/basem?show_upload_box=1"));
    QVERIFY(QUrl(root).isValid());
}

// Only 2 to 5 have addresses of their own; the other numbers tried, negative ones included, lead
// to the home page instead of failing.
void tst_HivoraPlugin::pageUrl_data()
{
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("path"); // after the site root
    QTest::newRow("0") << 0 << "/hivora";
    QTest::newRow("1") << 1 << "/hivora";
    QTest::newRow("2") << 2 << "/hivora/tutorials_latest";
    QTest::newRow("3") << 3 << "/hivora/basem?show_upload_box=1";
    QTest::newRow("4") << 4 << "/hivora/stamps?show_upload_box=1";
    QTest::newRow("5") << 5 << "/hivora/stencils?show_upload_box=1";
    QTest::newRow("6") << 6 << "/hivora";
    QTest::newRow("-1") << -1 << "/hivora";
    // The smallest int, where subtracting from or negating the number would overflow.
    QTest::newRow("INT_MIN") << std::numeric_limits<int>::min() << "/hivora";
}

void tst_HivoraPlugin::pageUrl()
{
    QFETCH(int, page);
    QFETCH(QString, path);
    QSettings().setValue(QStringLiteral("Hivora/CommunityHost"), QStringLiteral("site.example"));
    QCOMPARE(Community::PageUrl(page), QStringLiteral("https://site.example") + path);
}

// Both calls are made with no community window open. They must return without creating one, and
// Upload() must do so even when it is handed a file name.
void tst_HivoraPlugin::openPageWithoutWindowDoesNothing()
{
    HivoraPlugin::Instance()->OpenPage(2);
    HivoraPlugin::Instance()->Upload({m_dir->filePath(QStringLiteral("a.png"))}, 0);
    QVERIFY(!HivoraPlugin::Browser());
    QVERIFY(!HivoraPlugin::Instance()->Window());
}

void tst_HivoraPlugin::directory_data()
{
    QTest::addColumn<QString>("preference"); // "<tmp>" stands for the test's folder
    QTest::addColumn<QString>("root");

    // init() sets the data directory to <tmp>/Kelvara/Data; two levels up is <tmp>, and
    // KelvaraCommunity is added to that.
    QTest::newRow("empty: two levels above the data directory") << QString() << "<tmp>/KelvaraCommunity";
    QTest::newRow("user-set folder") << "<tmp>/Community"
                                     << "<tmp>/Community";
    // A slash left on the root would give "<tmp>/Community//Cookies" once a subfolder is appended.
    QTest::newRow("trailing slash is not doubled") << "<tmp>/Community/"
                                                   << "<tmp>/Community";
    QTest::newRow("trailing slashes") << "<tmp>/Community//"
                                      << "<tmp>/Community";
    QTest::newRow("relative folder used as it is") << "Community"
                                                   << "Community";
}

void tst_HivoraPlugin::directory()
{
    QFETCH(QString, preference);
    QFETCH(QString, root);
    const QString tmp = m_dir->path();
    // The rows are built before init() makes the row's folder, so they can only hold a
    // placeholder, filled in here.
    preference.replace(QLatin1String("<tmp>"), tmp);
    root.replace(QLatin1String("<tmp>"), tmp);
    preferences()->SetCommunityFolder(preference);

    HivoraPlugin *plugin = HivoraPlugin::Instance();
    QCOMPARE(plugin->Directory(DirectoryKind::Root), root);
    QCOMPARE(plugin->Directory(DirectoryKind::Cookies), root + QStringLiteral("/Cookies"));
    QCOMPARE(plugin->Directory(DirectoryKind::Temp), root + QStringLiteral("/Temp"));
    QCOMPARE(plugin->Directory(DirectoryKind::Downloaded), root + QStringLiteral("/Downloaded"));
    QCOMPARE(plugin->Directory(DirectoryKind::Stamps), root + QStringLiteral("/Downloaded/Stamps"));
    QCOMPARE(plugin->Directory(DirectoryKind::Stencils), root + QStringLiteral("/Downloaded/Stencils"));
    QCOMPARE(plugin->Directory(DirectoryKind::Meshes), root + QStringLiteral("/Downloaded/Meshes"));
    // The default is written into the preference like a value the user entered; what the
    // user entered stays as it is.
    const QString stored = preference.isEmpty() ? root : preference;
    // Slashes are trimmed when a path is asked for, not in the stored value: for
    // "<tmp>/Community//" the root is "<tmp>/Community" while the preference keeps both slashes.
    QCOMPARE(preferences()->CommunityFolder(), stored);
    // The key under which the folder persists. Under another key, a folder the user has already
    // chosen would no longer be found.
    QCOMPARE(QSettings().value(QStringLiteral("Preferences/Paths/Kelvara Community")).toString(), stored);
    // Paths only: nothing is created.
    QVERIFY(QDir(tmp).isEmpty());
    // Covers the relative row, whose "Community" is resolved against the working directory,
    // outside the temporary folder checked above.
    QVERIFY(!QFileInfo::exists(root));
}

void tst_HivoraPlugin::directoryFollowsPreferenceChanges()
{
    HivoraPlugin *plugin = HivoraPlugin::Instance();
    const QString first = m_dir->filePath(QStringLiteral("One"));
    const QString second = m_dir->filePath(QStringLiteral("Two"));
    preferences()->SetCommunityFolder(first);
    // Asked once before the change, so that a path remembered from this call would show up as a
    // failure below.
    QCOMPARE(plugin->Directory(DirectoryKind::Meshes), first + QStringLiteral("/Downloaded/Meshes"));
    // Changes the value through the attribute instead of SetCommunityFolder(); either way must
    // take effect at the next Directory() call.
    preferences()->CommunityFolderPreference().Attr().Edit(second);
    QCOMPARE(plugin->Directory(DirectoryKind::Cookies), second + QStringLiteral("/Cookies"));
    QCOMPARE(plugin->Directory(DirectoryKind::Temp), second + QStringLiteral("/Temp"));
}

// A late request after Shutdown (a deferred cookie save, say) gets an empty path, which makes
// the write fail, for every kind: none may name a folder at the file system's root.
void tst_HivoraPlugin::directoryWithoutPreferenceNode()
{
    HivoraPlugin::Instance()->Shutdown();
    // With plain concatenation an empty root would still give "/Cookies" or "/Downloaded/Stamps",
    // so every kind is checked and not just Root.
    for (DirectoryKind kind :
         {DirectoryKind::Root, DirectoryKind::Cookies, DirectoryKind::Temp, DirectoryKind::Downloaded,
          DirectoryKind::Stamps, DirectoryKind::Stencils, DirectoryKind::Meshes})
        QCOMPARE(HivoraPlugin::Instance()->Directory(kind), QString());
}

void tst_HivoraPlugin::listContent_data()
{
    // 0 lists the stamps, 1 the stencils and 2 the meshes; only the meshes heed the filter.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("appended"); // file names, sorted

    const QStringList stamps{QStringLiteral("1-a.png"), QStringLiteral("2-b.png")};
    QTest::newRow("stamps: files only, no thumbnails, no hidden") << 0 << QString() << stamps;
    QTest::newRow("stamps ignore the name filter") << 0 << QStringLiteral("*.obj") << stamps;
    QTest::newRow("stencils") << 1 << QString() << QStringList{QStringLiteral("3-s.png")};
    // The filter ignores case, so "*.obj" also takes 5-n.OBJ.
    QTest::newRow("meshes by filter") << 2 << QStringLiteral("*.obj")
                                      << QStringList{QStringLiteral("4-m.obj"), QStringLiteral("5-n.OBJ")};
    QTest::newRow("meshes, filter matching nothing") << 2 << QStringLiteral("*.stl") << QStringList();
    // Taken as one pattern, it asks for a name with ".obj " in the middle and ".png" at the end,
    // which none of the files has.
    QTest::newRow("meshes, filter is one pattern, not split") << 2 << QStringLiteral("*.obj *.png") << QStringList();
    QTest::newRow("meshes, thumbnails beside them match too")
        << 2 << QStringLiteral("*")
        << QStringList{QStringLiteral("4-m.obj"), QStringLiteral("5-n.OBJ"), QStringLiteral("6-th.png")};
    // Kinds outside 0 to 2 append nothing, even with a filter that matches everything.
    QTest::newRow("kind 3") << 3 << QStringLiteral("*") << QStringList();
    QTest::newRow("kind -1") << -1 << QStringLiteral("*") << QStringList();
}

void tst_HivoraPlugin::listContent()
{
    QFETCH(int, kind);
    QFETCH(QString, filter);
    QFETCH(QStringList, appended);

    const QString root = m_dir->filePath(QStringLiteral("Community"));
    preferences()->SetCommunityFolder(root);
    // Besides the files to be found there is one for each exclusion: hidden files, a thumbnail in
    // a subfolder, and a loose file directly in Downloaded.
    for (const char *file : {"Downloaded/Stamps/1-a.png", "Downloaded/Stamps/2-b.png", "Downloaded/Stamps/.hidden.png",
                             "Downloaded/Stamps/thumbnails/1-ta.png", "Downloaded/Stencils/3-s.png",
                             "Downloaded/Meshes/4-m.obj", "Downloaded/Meshes/5-n.OBJ", "Downloaded/Meshes/6-th.png",
                             "Downloaded/Meshes/.7-hidden.obj", "Downloaded/4-loose.obj"}) {
        const QString path = root + QLatin1Char('/') + QLatin1String(file);
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile f(path);
        // Opening for writing is enough to create the file. It stays empty, as only names are
        // compared.
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    // A folder whose name matches "*.obj": it must not be listed, since only files count.
    QVERIFY(QDir().mkpath(root + QStringLiteral("/Downloaded/Meshes/sub.obj")));

    const QFileInfo hostEntry(QStringLiteral("/host/own/entry.png"));
    // Starts with an entry already in the list, so that a ListContent() that cleared or reordered
    // it would be noticed.
    QList<QFileInfo> list{hostEntry};
    HivoraPlugin::Instance()->ListContent(kind, list, filter);
    QCOMPARE(list.first(), hostEntry); // the host's entries stay in front
    QStringList names;
    // Starts at 1 to leave out the host's entry checked above.
    for (int i = 1; i < list.size(); ++i)
        names.append(list.at(i).fileName());
    // The order in which the files are appended is not tested; sorting makes the names comparable
    // with the sorted expectation.
    names.sort();
    QCOMPARE(names, appended);
}

QTEST_MAIN(tst_HivoraPlugin)
#include "tst_hivoraplugin.moc"
