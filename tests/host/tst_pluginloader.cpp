// The plug-in loader with tiny test modules, and the real Hivora module driven through the
// framework alone, as the host drives it.
#include "common/testhost.h"
#include "common/testserver.h"
#include "common/waitfor.h"

#include <kelvara/kernel.h>
#include <kelvara/plugin.h>
#include <kelvara/pluginloader.h>
#include <kelvara/preferences.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace
{

QString hivoraModule()
{
    return QStringLiteral(HIVORA_MODULE);
}

// Whether a file is mapped into this process (it stays mapped until dlclose lets it go).
bool isMapped(const QString &path)
{
    // Resolves symbolic links, as the kernel lists the real path. The result is empty for a file
    // that does not exist, and the check for that below matters: contains() is true for an empty
    // string.
    const QString file = QFileInfo(path).canonicalFilePath();
    QFile maps(QStringLiteral("/proc/self/maps"));
    return !file.isEmpty() && maps.open(QIODevice::ReadOnly) && maps.readAll().contains(file.toLocal8Bit());
}

// Texts of the status line as the host application keeps them: they must outlive the module
// that sent them (its string literals go away when it is unloaded).
QStringList statusTexts(const QSignalSpy &spy)
{
    QStringList out;
    // Argument 0 of the signal is the status type, argument 1 its text.
    for (const QList<QVariant> &arguments : spy)
        out.append(arguments.at(1).toString());
    return out;
}

// Walks the host's list anew on each call, so after an unload it shows what is still registered.
// The pointers are good only while the module that made the attributes stays loaded.
QList<kelvara::Attribute *> attributesInGroup(const QString &group)
{
    QList<kelvara::Attribute *> out;
    for (kelvara::Attribute *attribute : kelvara::Attribute::All())
        if (attribute->Group() == group)
            out.append(attribute);
    return out;
}

// Gives the first attribute of that name, or null when there is none.
kelvara::Attribute *attribute(const QString &name)
{
    for (kelvara::Attribute *a : kelvara::Attribute::All())
        if (a->Name() == name)
            return a;
    return nullptr;
}

} // namespace

class tst_PluginLoader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void loadsInitializesShutsDownAndUnloads();
    void refusesUnusableModules_data();
    void refusesUnusableModules();
    void loadsFolder();
    void timesEachModule();
    void hivoraRegistersAndRuns();
    void hivoraReloads();

private:
    // Holds the host log, the data directory and the community folder that
    // hivoraRegistersAndRuns() lays out.
    QTemporaryDir m_dir;
    TestServer m_site; // the community site the module's start-up check goes to
};

void tst_PluginLoader::initTestCase()
{
    initTestHost();
    QVERIFY(m_dir.isValid());
    // Checked up front, with the path as the message, so that a module that was not built shows as
    // such and not as a loader error.
    QVERIFY2(QFile::exists(hivoraModule()), qPrintable(hivoraModule()));
    QVERIFY(m_site.start());
    QSettings settings;
    // Written before a module is loaded, so that its requests go over plain HTTP to the local
    // server, at the port that server was given on starting.
    settings.setValue(QStringLiteral("Hivora/CommunityHost"), m_site.host());
    settings.setValue(QStringLiteral("Hivora/CommunityScheme"), QStringLiteral("http"));
    settings.setValue(QStringLiteral("Hivora/CommunityPort"), m_site.port());
}

void tst_PluginLoader::cleanup()
{
    qunsetenv("KELVARA_HOST_LOG");
    qunsetenv("KELVARA_ENABLE_WEB_COMMUNITY");
    // hivoraRegistersAndRuns() turns this on midway and may stop there on a failure.
    kelvara::Kernel()->SetBetaVersion(false);
    // The loaders are local to the tests, so their destructors have run by now and no window
    // plug-in may still be registered with the host.
    QVERIFY(kelvara::Kernel()->WindowPlugins().isEmpty());
}

void tst_PluginLoader::loadsInitializesShutsDownAndUnloads()
{
    QSignalSpy status(kelvara::Kernel(), &kelvara::HostKernel::statusChanged);
    const QString path = QStringLiteral(TEST_VALID_PLUGIN);
    // The second round loads the same path in the same process, which works only if the first
    // loader let go of it completely.
    for (int round = 0; round < 2; ++round) {
        // Leaves the second round its own texts alone; without it the list compared below would
        // hold both rounds.
        status.clear();
        {
            kelvara::PluginLoader loader;
            QVERIFY2(loader.Load(path), qPrintable(loader.Errors().join(QLatin1Char('\n'))));
            QCOMPARE(loader.WindowPlugins().size(), 1);
            QCOMPARE(loader.WindowPlugins().first()->Name(), QStringLiteral("Valid"));
            // Loading registers the plug-in but must not initialize it: no status text has been
            // sent yet.
            QVERIFY(statusTexts(status).isEmpty());
            QVERIFY(!loader.Load(path)); // once per process at a time
            QVERIFY(loader.Errors().last().endsWith(QLatin1String("already loaded")));
            QCOMPARE(loader.WindowPlugins().size(), 1);

            loader.InitializeAll();
            loader.InitializeAll(); // once only
            QCOMPARE(statusTexts(status), QStringList{QStringLiteral("Valid: Initialize")});
        } // the loader's destructor winds everything down
        // The order is the point: the plug-in is shut down before it is destroyed, and what it
        // left for deferred deletion goes after that.
        QCOMPARE(statusTexts(status),
                 (QStringList{QStringLiteral("Valid: Initialize"), QStringLiteral("Valid: Shutdown"),
                              QStringLiteral("Valid: destroyed"), QStringLiteral("Valid: leftover deleted")}));
        // What the module left with Qt still works: its code is still there.
        QCOMPARE(QSettings().value(QStringLiteral("Valid/value")).userType(), QMetaType::type("ValidValue"));
    }
}

void tst_PluginLoader::refusesUnusableModules_data()
{
    QTest::addColumn<QString>("path");
    // A fragment of the expected message, looked for with contains(), since the rest may hold
    // paths or system text.
    QTest::addColumn<QString>("error");
    QTest::newRow("no registration record") << QStringLiteral(TEST_NO_RECORD_PLUGIN) << "no registration record";
    QTest::newRow("record without initializer") << QStringLiteral(TEST_NO_INITIALIZER_PLUGIN) << "without initializer";
    QTest::newRow("no such file") << m_dir.filePath(QStringLiteral("missing.so")) << "missing.so";
    // A file that exists but is plain text, so it gets past a check for existence and fails when
    // opened as a library.
    QTest::newRow("not a library") << QStringLiteral(TEST_PLUGIN_DIR "/../CTestTestfile.cmake") << "CTestTestfile";
}

void tst_PluginLoader::refusesUnusableModules()
{
    QFETCH(QString, path);
    QFETCH(QString, error);
    kelvara::PluginLoader loader;
    QVERIFY(!loader.Load(path));
    // One refusal gives exactly one error, not one for each step that could not go on.
    QCOMPARE(loader.Errors().size(), 1);
    QVERIFY2(loader.Errors().first().contains(error), qPrintable(loader.Errors().first()));
    // A module that was opened and then refused has to be closed again. For the missing file this
    // holds by itself, as isMapped() returns false for it.
    QVERIFY(!isMapped(path));
    // The refused module's record must leave the host's list together with the module.
    for (const kelvara::Plugin *record : kelvara::Plugin::Registered())
        QVERIFY(record->Texts().first() != QLatin1String("NoInitializer"));
}

void tst_PluginLoader::loadsFolder()
{
    kelvara::PluginLoader loader;
    // The result counts the modules loaded, and a refusal adds an error without failing the
    // folder: one loaded, two refused.
    QCOMPARE(loader.LoadFolder(QStringLiteral(TEST_PLUGIN_DIR)), 1);
    QCOMPARE(loader.Errors().size(), 2);
    QCOMPARE(loader.WindowPlugins().size(), 1);
}

void tst_PluginLoader::timesEachModule()
{
    kelvara::PluginLoader loader;
    QCOMPARE(loader.LoadFolder(QStringLiteral(TEST_PLUGIN_DIR)), 1);
    // The refused modules have no figures.
    QCOMPARE(loader.Timings().size(), 1);
    // A copy, kept to compare with the figures taken after InitializeAll().
    const kelvara::ModuleTiming loaded = loader.Timings().first();
    // Both sides are made canonical because the loader builds its path from the folder and the two
    // spellings may differ.
    QCOMPARE(QFileInfo(loaded.path).canonicalFilePath(),
             QFileInfo(QStringLiteral(TEST_VALID_PLUGIN)).canonicalFilePath());
    QVERIFY(loaded.loadWallMs > 0);
    // CPU time may come out as zero where the clock is coarser than the load took; wall time,
    // above, may not.
    QVERIFY(loaded.loadCpuMs >= 0);
    QCOMPARE(loaded.initializeWallMs, 0.0);

    // The module's Initialize computes for 20 ms of its thread's CPU time.
    loader.InitializeAll();
    const kelvara::ModuleTiming initialized = loader.Timings().first();
    // The limit is 19.9 and not 20 to leave a little room for rounding between the module's
    // measurement and the loader's.
    QVERIFY2(initialized.initializeCpuMs >= 19.9, qPrintable(QString::number(initialized.initializeCpuMs)));
    QVERIFY2(initialized.initializeWallMs >= 19.9, qPrintable(QString::number(initialized.initializeWallMs)));
    // Initializing fills in its own figures and must leave those of the load as they were.
    QCOMPARE(initialized.loadWallMs, loaded.loadWallMs);

    loader.UnloadAll();
    QVERIFY(loader.Timings().isEmpty());
}

void tst_PluginLoader::hivoraRegistersAndRuns()
{
    const QString log = m_dir.filePath(QStringLiteral("host.log"));
    QFile::remove(log);
    // Set before the module is loaded, because its record, version and window are logged during
    // Load().
    qputenv("KELVARA_HOST_LOG", log.toLocal8Bit());
    const QString data = m_dir.filePath(QStringLiteral("Kelvara/Data"));
    // The default community folder is found from this path: two levels up from Kelvara/Data is the
    // temporary folder itself, which gives KelvaraCommunity beside Kelvara.
    kelvara::Kernel()->SetDataDirectory(data);
    const QString stamps = m_dir.filePath(QStringLiteral("KelvaraCommunity/Downloaded/Stamps"));
    QVERIFY(QDir().mkpath(stamps + QStringLiteral("/thumbnails")));
    // Empty files are enough, as the listing goes by name. The one under thumbnails must not turn
    // up in the content list further down.
    for (const char *name : {"1-a.png", "2-b.png", "thumbnails/1-ta.png"}) {
        QFile file(stamps + QLatin1Char('/') + QLatin1String(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    kelvara::PluginLoader loader;
    QVERIFY2(loader.Load(hivoraModule()), qPrintable(loader.Errors().join(QLatin1Char('\n'))));

    // Registration, as the host log shows it.
    QList<QJsonObject> calls;
    {
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        for (const QByteArray &line : file.readAll().split('\n'))
            if (!line.isEmpty())
                calls.append(QJsonDocument::fromJson(line).object());
    }
    // Guards the three at() calls below, which would assert on a shorter list.
    QVERIFY(calls.size() >= 3);
    QCOMPARE(calls.at(0).value(QStringLiteral("call")).toString(), QStringLiteral("Plugin"));
    const QJsonArray texts = calls.at(0).value(QStringLiteral("texts")).toArray();
    QCOMPARE(texts.size(), 5);
    QCOMPARE(texts.at(0).toString(), QStringLiteral("Kelvara Community"));
    QCOMPARE(texts.at(1).toString(), QStringLiteral("Kelvara Community"));
    QCOMPARE(texts.at(2).toString(), QStringLiteral("Vantrel"));
    QVERIFY(texts.at(3).toString().startsWith(QLatin1String("https://")));
    // The form of the compiler's __DATE__ and __TIME__, where a day below ten is padded with a
    // space: "May  6 2011 12:43:43" matches with a space as the first character of the day.
    const QRegularExpression buildTime(QStringLiteral(
        "^(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\\d \\d{4} [0-2]\\d:[0-5]\\d:[0-5]\\d$"));
    QVERIFY2(buildTime.match(texts.at(4).toString()).hasMatch(), qPrintable(texts.at(4).toString()));
    // Comparing whole objects catches an extra or a missing field as well as a wrong value; the
    // order of the keys does not matter.
    QCOMPARE(calls.at(1), (QJsonObject{{QStringLiteral("call"), QStringLiteral("SetVersion")},
                                       {QStringLiteral("name"), QStringLiteral("Kelvara Community")},
                                       {QStringLiteral("version"), QStringLiteral("1.0")}}));
    QCOMPARE(calls.at(2), (QJsonObject{{QStringLiteral("call"), QStringLiteral("RegisterWindowPlugin")},
                                       {QStringLiteral("name"), QStringLiteral("Hivora")},
                                       {QStringLiteral("title"), QStringLiteral("Kelvara Community")}}));

    // The community window's plug-in, then the Installed Content window's and the Transfers one's.
    QCOMPARE(loader.WindowPlugins().size(), 3);
    auto *plugin = qobject_cast<kelvara::WebBrowserPlugin *>(loader.WindowPlugins().first());
    QVERIFY(plugin);
    QCOMPARE(plugin->Name(), QStringLiteral("Hivora"));
    QCOMPARE(plugin->Title(), QStringLiteral("Kelvara Community"));
    QCOMPARE(loader.WindowPlugins().at(1)->Title(), QStringLiteral("Installed Content"));
    QCOMPARE(loader.WindowPlugins().at(2)->Title(), QStringLiteral("Transfers"));

    // The preference node's nine preferences (one an action) are in the host's preference system.
    QCOMPARE(attributesInGroup(QStringLiteral("Paths")).size(), 1);
    QCOMPARE(attributesInGroup(QStringLiteral("Kelvara Community")).size(), 8);
    kelvara::Attribute *enable = attribute(QStringLiteral("Enable Kelvara Community"));
    QVERIFY(enable);
    QCOMPARE(enable->Value(), QStringLiteral("true"));
    auto *proxyType = dynamic_cast<kelvara::AttributeEnumeration *>(attribute(QStringLiteral("Proxy server type")));
    QVERIFY(proxyType);
    QCOMPARE(proxyType->Items(),
             (QStringList{QStringLiteral("Off"), QStringLiteral("SOCKS5"), QStringLiteral("HTTP")}));

    // IsEnabled through the framework: beta builds need the variable, then the preference decides.
    QVERIFY(plugin->IsEnabled());
    kelvara::Kernel()->SetBetaVersion(true);
    QVERIFY(!plugin->IsEnabled());
    // The variable is set but empty: its presence is what counts, not its value.
    qputenv("KELVARA_ENABLE_WEB_COMMUNITY", "");
    QVERIFY(plugin->IsEnabled());
    enable->SetValue(QStringLiteral("false"), false);
    QVERIFY(!plugin->IsEnabled());
    // Put back before InitializeAll(), which is to run with the community enabled.
    enable->SetValue(QStringLiteral("true"), false);

    // Initialize starts the splash check and registers the view.
    loader.InitializeAll();
    // The request arrives through the event loop some time after InitializeAll() has returned, so
    // it is waited for.
    WAIT_COMPARE(m_site.requests("/images/splash/splashScreen.xml").size(), 1);
    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().contains(R"({"call":"AddView","name":"Hivora","title":"Kelvara Community","flag":false})"));

    // Installed content: the default community folder two levels above the data directory.
    QList<QFileInfo> content{QFileInfo(QStringLiteral("/host/own/entry"))};
    plugin->ListContent(0, content, QString());
    QStringList names;
    for (const QFileInfo &info : qAsConst(content))
        names.append(info.fileName());
    // Sorted so that the check does not depend on the order in which the folder is listed.
    names.sort();
    QCOMPARE(names, (QStringList{QStringLiteral("1-a.png"), QStringLiteral("2-b.png"), QStringLiteral("entry")}));
    QCOMPARE(attribute(QStringLiteral("Kelvara Community"))->Value(),
             m_dir.filePath(QStringLiteral("KelvaraCommunity")));

    // Unloaded explicitly, and not by the destructor, so that the errors and the attributes can be
    // checked afterwards.
    loader.UnloadAll();
    QVERIFY(loader.Errors().isEmpty());
    QVERIFY(attributesInGroup(QStringLiteral("Kelvara Community")).isEmpty());
    QVERIFY(attributesInGroup(QStringLiteral("Paths")).isEmpty());
    QVERIFY(loader.WindowPlugins().isEmpty());
}

// A module loaded again after it was released starts its plug-in from scratch.
void tst_PluginLoader::hivoraReloads()
{
    for (int round = 0; round < 2; ++round) {
        kelvara::PluginLoader loader;
        QVERIFY2(loader.Load(hivoraModule()), qPrintable(loader.Errors().join(QLatin1Char('\n'))));
        QCOMPARE(loader.WindowPlugins().size(), 3);
        // Attributes left over from the first round would make this 16 in the second.
        QCOMPARE(attributesInGroup(QStringLiteral("Kelvara Community")).size(), 8);
        loader.InitializeAll();
        QVERIFY(loader.WindowPlugins().first()->IsEnabled());
        loader.UnloadAll();
        QVERIFY(loader.Errors().isEmpty());
        QVERIFY(attributesInGroup(QStringLiteral("Kelvara Community")).isEmpty());
    }
}

// Needs an application object with a GUI, as the module brings window plug-ins with it.
QTEST_MAIN(tst_PluginLoader)
#include "tst_pluginloader.moc"
