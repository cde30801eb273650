// The host application with the plug-in, from the outside: what it loads and registers, what
// its Window menu offers, each command-line option, and a clean quit.
#include "common/waitfor.h"
#include "e2eharness.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QTest>

using e2e::Harness;
using e2e::HostResult;

namespace
{
// Builds a fresh list on each call, so callers may append further options to the result with << or
// + without affecting another test. The value is in seconds and may be a fraction: "0.5" is used
// where nothing needs to stay open for long.
QStringList quitAfter(const QString &seconds = QStringLiteral("1"))
{
    return {QStringLiteral("--quit-after"), seconds};
}

// The Window menu's entry of the plug-in as the host showed it.
QJsonObject windowEntry(const HostResult &run)
{
    // Looks only at the first MainWindowShown event and picks the entry by its plug-in name, not
    // by its position. If the main window was never shown or has no such entry, the result is an
    // empty object, whose title reads as an empty string and whose "enabled" reads as false.
    const QList<QJsonObject> shown = run.HostEvents(QStringLiteral("MainWindowShown"));
    if (shown.isEmpty())
        return QJsonObject();
    for (const auto &entry : shown.first().value(QStringLiteral("windowMenu")).toArray())
        if (entry.toObject().value(QStringLiteral("plugin")).toString() == QLatin1String("Hivora"))
            return entry.toObject();
    return QJsonObject();
}

// Shutdown ran, then the modules were unloaded, and nothing came after.
void verifyCleanQuit(const HostResult &run)
{
    // The QVERIFY macros return from this helper only, not from the test that called it. That is
    // why callers ask QTest::currentTestFailed() right afterwards and return; without it they
    // would go on to inspect the log of a failed run. The exit is checked first, with the whole
    // run described, because a crash explains the later failures.
    QVERIFY2(run.CleanExit(), run.Describe().constData());
    const int shutdown = run.IndexOf(QStringLiteral("Host"), QStringLiteral("Shutdown"));
    const int unloaded = run.IndexOf(QStringLiteral("Host"), QStringLiteral("Unloaded"));
    QVERIFY2(shutdown >= 0, run.Describe().constData());
    // Since Shutdown was found at index 0 or later, this comparison also proves that Unloaded is
    // in the log.
    QVERIFY(unloaded > shutdown);
    // Indexes start at zero: in a log of 20 entries, Unloaded has to be at 19. A call the plug-in
    // made after being unloaded would push it away from the end.
    QCOMPARE(unloaded, run.log.size() - 1);
}
} // namespace

// Qt Test runs the private slots in the order of their declaration and calls a slot with the
// suffix _data first, to fill the table its namesake fetches row by row. The class has no fields:
// each test that runs the host creates its own local Harness, so tests pass nothing on to each
// other. Most runs are judged afterwards from the HostResult, by which events were logged and in
// what order.
class tst_E2eHost : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void loadsRegistersAndQuits();
    void loadsThePluginsFolderByDefault();
    void helpAndBadCommandLines_data();
    void helpAndBadCommandLines();
    void folderAndVersionOptions();
    void betaBuildAndEnableVariable_data();
    void betaBuildAndEnableVariable();
    void setPreference_data();
    void setPreference();
    void unknownPreferenceStopsCleanly();
    void openCommunity();
    void openPageAndUploadWaitForTheWindow_data();
    void openPageAndUploadWaitForTheWindow();
    void splashPictureIsShown();
    void communityWindowBrowsesTheSite();
    void uploadAsksTheSiteForTheLogIn();
    void screenshotOfTheRunningHost();
};

void tst_E2eHost::initTestCase()
{
    // A failure here keeps Qt Test from running any of the tests, so a missing binary is reported
    // once, with its path, and not as a failed start in each test.
    QVERIFY2(QFile::exists(Harness::HostBinary()), qPrintable(Harness::HostBinary()));
    QVERIFY2(QFile::exists(Harness::PluginPath()), qPrintable(Harness::PluginPath()));
}

void tst_E2eHost::loadsRegistersAndQuits()
{
    Harness harness;
    const HostResult run = harness.RunHost(quitAfter());
    verifyCleanQuit(run);
    // Stops here if the helper failed; the checks below take first() of lists that may be empty
    // after a bad run.
    if (QTest::currentTestFailed())
        return;

    // The module's record, the initializer's calls, then the host's own initialization.
    const QList<QJsonObject> records = run.Calls(QStringLiteral("Plugin"));
    // The size check guards the first() calls that follow, as QCOMPARE leaves the test on a
    // mismatch. It also shows that the module was set up once, not twice.
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.first().value(QStringLiteral("texts")).toArray().first().toString(),
             QStringLiteral("Kelvara Community"));
    const QList<QJsonObject> registered = run.Calls(QStringLiteral("RegisterWindowPlugin"));
    // The order of registration matters to this test: index 0 is the community window, 1 the
    // installed content and 2 the transfers. A new window plug-in, or a different order, needs
    // these indexes changed.
    QCOMPARE(registered.size(), 3);
    QCOMPARE(registered.at(1).value(QStringLiteral("title")).toString(), QStringLiteral("Installed Content"));
    QCOMPARE(registered.at(2).value(QStringLiteral("title")).toString(), QStringLiteral("Transfers"));
    QCOMPARE(registered.first().value(QStringLiteral("name")).toString(), QStringLiteral("Hivora"));
    QCOMPARE(registered.first().value(QStringLiteral("title")).toString(), QStringLiteral("Kelvara Community"));
    const QList<QJsonObject> loads = run.HostEvents(QStringLiteral("Load"));
    QCOMPARE(loads.size(), 1);
    // Compared as plain text, so the host has to log the path exactly as the harness gave it.
    QCOMPARE(loads.first().value(QStringLiteral("path")).toString(), Harness::PluginPath());
    QVERIFY(loads.first().value(QStringLiteral("loaded")).toBool());
    // Both kinds of registration have to be finished before the host reports Initialized, because
    // the host's own start continues from there.
    QVERIFY(run.IndexOf(QStringLiteral("RegisterWindowPlugin")) <
            run.IndexOf(QStringLiteral("Host"), QStringLiteral("Initialized")));
    QVERIFY(run.IndexOf(QStringLiteral("AddView")) <
            run.IndexOf(QStringLiteral("Host"), QStringLiteral("Initialized")));

    // The Window menu offers the community window, enabled on a release build.
    const QJsonObject entry = windowEntry(run);
    QCOMPARE(entry.value(QStringLiteral("title")).toString(), QStringLiteral("Kelvara Community"));
    QVERIFY(entry.value(QStringLiteral("enabled")).toBool());

    // The plug-in filled in its community folder; the host announced it and the folder exists.
    const QList<QJsonObject> announced = run.HostEvents(QStringLiteral("AnnouncePreference"));
    QCOMPARE(announced.size(), 1);
    QCOMPARE(announced.first().value(QStringLiteral("name")).toString(), QStringLiteral("Kelvara Community"));
    // The test does not create this folder itself after starting the harness; it looks for it once
    // the host has ended.
    QVERIFY(QFileInfo(harness.CommunityFolder()).isDir());

    // Nothing opened by itself, and the quit came from --quit-after.
    QVERIFY(run.HostEvents(QStringLiteral("CreateWindow")).isEmpty());
    // value(0) yields an empty object when the event is missing, so the comparison fails with 0
    // against 1000 and does not read past the end of the list. The default of "1" second has to
    // arrive as 1000 milliseconds.
    QCOMPARE(run.HostEvents(QStringLiteral("QuitAfter")).value(0).value(QStringLiteral("milliseconds")).toInt(), 1000);

    // The host runs in its installation folder, where its brand images are.
    const QString working =
        run.HostEvents(QStringLiteral("Start")).value(0).value(QStringLiteral("workingDirectory")).toString();
    // Canonical paths resolve symbolic links and "..", so two spellings of the same folder still
    // compare equal.
    QCOMPARE(QDir(working).canonicalPath(), QDir(Harness::BuildDirectory()).canonicalPath());
    // Loading each picture checks more than its existence: QImage is null for a missing file and
    // also for one that cannot be decoded. The image name is the failure message, which tells
    // which one it was.
    for (const char *image : {"splashTopBorder.png", "kelvaraBrandBlack.png", "kelvaraBrandWhite.png",
                              "VNTLBrandBlack.png", "VNTLBrandWhite.png"})
        QVERIFY2(!QImage(working + QStringLiteral("/Icons/") + QLatin1String(image)).isNull(), image);
}

void tst_E2eHost::loadsThePluginsFolderByDefault()
{
    Harness harness;
    // The directories are given by hand and --plugin is left out on purpose: with no plug-in
    // named, the host has to turn to its own plugins folder.
    const HostResult run =
        harness.RunHost({QStringLiteral("--data-dir"), harness.DataDirectory(), QStringLiteral("--writable-dir"),
                         harness.WritableDirectory(), QStringLiteral("--quit-after"), QStringLiteral("0.5")},
                        60000, false);
    verifyCleanQuit(run);
    if (QTest::currentTestFailed())
        return;
    const QList<QJsonObject> folder = run.HostEvents(QStringLiteral("LoadFolder"));
    QCOMPARE(folder.size(), 1);
    QCOMPARE(QDir(folder.first().value(QStringLiteral("folder")).toString()).canonicalPath(),
             QDir(Harness::BuildDirectory() + QStringLiteral("/plugins")).canonicalPath());
    // Other plug-ins may lie in the same folder, hence "at least one". The three registrations
    // checked next show that the one under test was among those loaded.
    QVERIFY(folder.first().value(QStringLiteral("loaded")).toInt() >= 1);
    QCOMPARE(run.Calls(QStringLiteral("RegisterWindowPlugin")).size(), 3);
}

void tst_E2eHost::helpAndBadCommandLines_data()
{
    // In each row, "output" is a piece of text expected on standard output when the exit code is
    // 0, and on standard error otherwise.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");

    QTest::newRow("help") << QStringList{QStringLiteral("--help")} << 0 << QStringLiteral("--set-preference");
    // The bad rows all expect exit code 2 and a message that quotes what was wrong, so a user can
    // find the mistake in a long command line.
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--frobnicate")} << 2
                                    << QStringLiteral("--frobnicate");
    // --plugin is the last argument here, so there is nothing left to take as its value.
    QTest::newRow("option without its value")
        << QStringList{QStringLiteral("--plugin")} << 2 << QStringLiteral("--plugin");
    QTest::newRow("page that is no number")
        << QStringList{QStringLiteral("--open-page"), QStringLiteral("two")} << 2 << QStringLiteral("two");
    // The kind is rejected although a file name follows it. Accepted kinds, as the upload rows
    // further down show, are stamp, stencil, mesh or a number.
    QTest::newRow("upload of an unknown kind")
        << QStringList{QStringLiteral("--upload"), QStringLiteral("brush"), QStringLiteral("a.png")} << 2
        << QStringLiteral("brush");
    // "a=b" has a name and a value but no slash, so no group can be split off. The message is
    // expected to show the required form, not to repeat the argument.
    QTest::newRow("preference without a group")
        << QStringList{QStringLiteral("--set-preference"), QStringLiteral("a=b")} << 2
        << QStringLiteral("GROUP/NAME=VALUE");
    QTest::newRow("quit after no number")
        << QStringList{QStringLiteral("--quit-after"), QStringLiteral("soon")} << 2 << QStringLiteral("soon");
}

void tst_E2eHost::helpAndBadCommandLines()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, output);

    Harness harness;
    // Only the last row has --quit-after, and its value is invalid, so the host has to end by
    // itself in each row. The harness is told to add nothing, as the false shows in the other runs
    // that spell out their directories.
    const HostResult run = harness.RunHost(arguments, 30000, false);
    // Comes before the exit code, which means something only if the process ended.
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, exitCode);
    const QString text = QString::fromLocal8Bit(exitCode == 0 ? run.standardOutput : run.standardError);
    QVERIFY2(text.contains(output), qPrintable(text));
    // Only the help text lists the options. --set-preference is missing from this list because the
    // row's "output" column has already covered it.
    if (exitCode == 0) {
        for (const char *option : {"--plugin", "--data-dir", "--writable-dir", "--version-name", "--beta",
                                   "--open-community", "--open-page", "--upload", "--quit-after", "--help"})
            QVERIFY2(text.contains(QLatin1String(option)), option);
    }
    // Nothing was loaded or started.
    QVERIFY(run.log.isEmpty());
}

void tst_E2eHost::folderAndVersionOptions()
{
    Harness harness;
    // Relative folders are taken from where the host was started (the harness's root).
    const HostResult run =
        harness.RunHost({QStringLiteral("--plugin"), Harness::PluginPath(), QStringLiteral("--data-dir"),
                         QStringLiteral("relative/data"), QStringLiteral("--writable-dir"), harness.WritableDirectory(),
                         QStringLiteral("--version-name"), QStringLiteral("5R1"), QStringLiteral("--quit-after"),
                         QStringLiteral("0.5")},
                        60000, false);
    verifyCleanQuit(run);
    if (QTest::currentTestFailed())
        return;

    // The host is given "relative/data" and has to report the full path, the harness's root
    // followed by "/relative/data". The comparison is textual, so an unresolved or differently
    // written path fails.
    const QString data = harness.Root() + QStringLiteral("/relative/data");
    const QJsonObject start = run.HostEvents(QStringLiteral("Start")).value(0);
    QCOMPARE(start.value(QStringLiteral("dataDirectory")).toString(), data);
    QCOMPARE(start.value(QStringLiteral("writableDirectory")).toString(), harness.WritableDirectory());
    QCOMPARE(start.value(QStringLiteral("versionName")).toString(), QStringLiteral("5R1"));
    // The test never makes this directory, so finding it shows that the run created it.
    QVERIFY(QFileInfo(data).isDir());

    // What the plug-in was told when it asked.
    for (const QJsonObject &call : run.Calls(QStringLiteral("DataDirectory")))
        QCOMPARE(call.value(QStringLiteral("result")).toString(), data);
    for (const QJsonObject &call : run.Calls(QStringLiteral("SafeWritableDirectory")))
        QCOMPARE(call.value(QStringLiteral("result")).toString(), harness.WritableDirectory());
    for (const QJsonObject &call : run.Calls(QStringLiteral("KelvaraVersionName")))
        QCOMPARE(call.value(QStringLiteral("result")).toString(), QStringLiteral("5R1"));
    // The loops above also pass when there were no calls at all. This makes sure the plug-in asked
    // for the data directory at least once, so that the comparison really took place.
    QVERIFY(!run.Calls(QStringLiteral("DataDirectory")).isEmpty());
}

void tst_E2eHost::betaBuildAndEnableVariable_data()
{
    // The rows follow one rule: the entry is enabled unless the build is a beta, and the variable
    // lifts that restriction. For example, beta without the variable gives false, and beta with it
    // gives true.
    QTest::addColumn<bool>("beta");
    QTest::addColumn<bool>("variable");
    QTest::addColumn<bool>("enabled");

    QTest::newRow("release build") << false << false << true;
    QTest::newRow("beta build") << true << false << false;
    QTest::newRow("beta build with the variable") << true << true << true;
}

void tst_E2eHost::betaBuildAndEnableVariable()
{
    QFETCH(bool, beta);
    QFETCH(bool, variable);
    QFETCH(bool, enabled);

    Harness harness;
    // The variable has to be set before RunHost, since a process receives its environment when it
    // starts.
    if (variable)
        harness.SetEnvironment(QStringLiteral("KELVARA_ENABLE_WEB_COMMUNITY"), QString());
    QStringList arguments = quitAfter(QStringLiteral("0.5"));
    if (beta)
        arguments << QStringLiteral("--beta");
    // Passed in every row, also where the entry is disabled, so that the refusal can be observed.
    // The run still has to quit cleanly then: a disabled window is not treated as a failed start.
    arguments << QStringLiteral("--open-community");
    const HostResult run = harness.RunHost(arguments);
    verifyCleanQuit(run);
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(run.HostEvents(QStringLiteral("Start")).value(0).value(QStringLiteral("beta")).toBool(), beta);
    const QList<QJsonObject> asked = run.Calls(QStringLiteral("IsBetaVersion"));
    QVERIFY(!asked.isEmpty());
    // Checks the answer the plug-in received, while the Start event checked above shows what the
    // host made of its command line.
    QCOMPARE(asked.first().value(QStringLiteral("result")).toBool(), beta);
    QCOMPARE(windowEntry(run).value(QStringLiteral("enabled")).toBool(), enabled);
    // --open-community does what the menu would: nothing when the entry is disabled.
    QCOMPARE(run.HostEvents(QStringLiteral("WindowShown")).size(), enabled ? 1 : 0);
    // The user is told why no window came up, as the missing window alone would give no hint.
    if (!enabled)
        QVERIFY(QString::fromLocal8Bit(run.standardError).contains(QLatin1String("not enabled")));
}

void tst_E2eHost::setPreference_data()
{
    // "settingsKey" is the part of the assignment before its first equals sign, with
    // "Preferences/" in front. "stored" is the text expected both in the host's event and in its
    // settings, and "enabled" is the state of the menu entry afterwards.
    QTest::addColumn<QString>("assignment");
    QTest::addColumn<QString>("settingsKey");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("enabled");

    // The one row that expects a disabled entry: it shows that the preference takes effect in the
    // same run and not only after a restart.
    QTest::newRow("switch off") << QStringLiteral("Kelvara Community/Enable Kelvara Community=false")
                                << QStringLiteral("Preferences/Kelvara Community/Enable Kelvara Community")
                                << QStringLiteral("false") << false;
    QTest::newRow("switch on") << QStringLiteral("Kelvara Community/Enable Kelvara Community=true")
                               << QStringLiteral("Preferences/Kelvara Community/Enable Kelvara Community")
                               << QStringLiteral("true") << true;
    // A choice is stored by its number even when given by its text: "HTTP" becomes "2". The next
    // row gives a number directly, and "1" stays "1".
    QTest::newRow("choice by its text") << QStringLiteral("Kelvara Community/Proxy server type=HTTP")
                                        << QStringLiteral("Preferences/Kelvara Community/Proxy server type")
                                        << QStringLiteral("2") << true;
    QTest::newRow("choice by its number")
        << QStringLiteral("Kelvara Community/Proxy server type=1")
        << QStringLiteral("Preferences/Kelvara Community/Proxy server type") << QStringLiteral("1") << true;
    QTest::newRow("integer") << QStringLiteral("Kelvara Community/Proxy server port=3128")
                             << QStringLiteral("Preferences/Kelvara Community/Proxy server port")
                             << QStringLiteral("3128") << true;
    // Only the first equals sign separates name and value. "Proxy server host=a=b.example" gives
    // the name "Proxy server host" and the value "a=b.example"; splitting at the last one would
    // give a preference that does not exist.
    QTest::newRow("text with an equals sign")
        << QStringLiteral("Kelvara Community/Proxy server host=a=b.example")
        << QStringLiteral("Preferences/Kelvara Community/Proxy server host") << QStringLiteral("a=b.example") << true;
}

void tst_E2eHost::setPreference()
{
    QFETCH(QString, assignment);
    QFETCH(QString, settingsKey);
    QFETCH(QString, stored);
    QFETCH(bool, enabled);

    Harness harness;
    const HostResult run =
        harness.RunHost(quitAfter(QStringLiteral("0.5")) + QStringList{QStringLiteral("--set-preference"), assignment});
    verifyCleanQuit(run);
    if (QTest::currentTestFailed())
        return;
    // Applied after the plug-ins were initialized, before the window menu was built.
    const int set = run.IndexOf(QStringLiteral("Host"), QStringLiteral("SetPreference"));
    // An earlier assignment would come before the plug-ins finished setting up; a later one would
    // miss the menu, whose entry depends on the preference.
    QVERIFY(set > run.IndexOf(QStringLiteral("Host"), QStringLiteral("Initialized")));
    QVERIFY(set < run.IndexOf(QStringLiteral("Host"), QStringLiteral("MainWindowShown")));
    QCOMPARE(run.HostEvents(QStringLiteral("SetPreference")).first().value(QStringLiteral("value")).toString(), stored);
    // Read after the host has ended, so the value must have been written to its settings and not
    // just held in memory.
    QCOMPARE(harness.HostSetting(settingsKey).toString(), stored);
    QCOMPARE(windowEntry(run).value(QStringLiteral("enabled")).toBool(), enabled);
}

void tst_E2eHost::unknownPreferenceStopsCleanly()
{
    Harness harness;
    const HostResult run = harness.RunHost(
        quitAfter() + QStringList{QStringLiteral("--set-preference"), QStringLiteral("Kelvara Community/Colour=red")});
    // verifyCleanQuit is not used here, because this run is meant to end with exit code 2, the
    // same code as for a bad command line. The order of shutdown and unloading is therefore not
    // checked, only that both happened.
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 2);
    QVERIFY(QString::fromLocal8Bit(run.standardError).contains(QLatin1String("Kelvara Community/Colour")));
    // The plug-ins were loaded by then, and are shut down and unloaded all the same.
    QVERIFY(run.IndexOf(QStringLiteral("Host"), QStringLiteral("Shutdown")) >= 0);
    QVERIFY(run.IndexOf(QStringLiteral("Host"), QStringLiteral("Unloaded")) >= 0);
    // The host gives up before it builds its main window, so a mistyped preference never leaves a
    // half-configured window on the screen.
    QVERIFY(run.HostEvents(QStringLiteral("MainWindowShown")).isEmpty());
}

void tst_E2eHost::openCommunity()
{
    Harness harness;
    const HostResult run = harness.RunHost(quitAfter() << QStringLiteral("--open-community"));
    verifyCleanQuit(run);
    if (QTest::currentTestFailed())
        return;
    const QList<QJsonObject> created = run.HostEvents(QStringLiteral("CreateWindow"));
    // Three window plug-ins are registered, yet only the community window may be created by this
    // option.
    QCOMPARE(created.size(), 1);
    QCOMPARE(created.first().value(QStringLiteral("plugin")).toString(), QStringLiteral("Hivora"));
    QVERIFY(created.first().value(QStringLiteral("created")).toBool());
    const QList<QJsonObject> shown = run.HostEvents(QStringLiteral("WindowShown"));
    QCOMPARE(shown.size(), 1);
    // The window has to appear while the host is running, not as a side effect of shutting down.
    QVERIFY(run.IndexOf(QStringLiteral("Host"), QStringLiteral("WindowShown")) <
            run.IndexOf(QStringLiteral("Host"), QStringLiteral("Shutdown")));
}

void tst_E2eHost::openPageAndUploadWaitForTheWindow_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("openCommunity");
    // -1 cannot stand for "none" here, because the "negative page" row passes it as a real page
    // number.
    QTest::addColumn<int>("page"); // -2: none
    QTest::addColumn<int>("kind"); // -1: none
    QTest::addColumn<QStringList>("files");

    const QStringList none;
    QTest::newRow("page 3") << QStringList{QStringLiteral("--open-page"), QStringLiteral("3")} << true << 3 << -1
                            << none;
    // "-1" starts with a dash like an option, but has to be taken as the value of --open-page.
    QTest::newRow("negative page") << QStringList{QStringLiteral("--open-page"), QStringLiteral("-1")} << true << -1
                                   << -1 << none;
    // Without --open-community there is no window to wait for, so the request is never carried out
    // and no OpenPage event may appear.
    QTest::newRow("page without the window")
        << QStringList{QStringLiteral("--open-page"), QStringLiteral("4")} << false << -2 << -1 << none;
    // The names map to numbers in this order: stamp is 0, stencil 1 and mesh 2.
    QTest::newRow("stamp") << QStringList{QStringLiteral("--upload"), QStringLiteral("stamp"),
                                          QStringLiteral("brush.png")}
                           << true << -2 << 0 << QStringList{QStringLiteral("brush.png")};
    QTest::newRow("stencil") << QStringList{QStringLiteral("--upload"), QStringLiteral("stencil"),
                                            QStringLiteral("s.tif")}
                             << true << -2 << 1 << QStringList{QStringLiteral("s.tif")};
    // The upload has two files and is followed by another option: the file list has to end before
    // --open-page, which must not be taken for a third file. Both requests then have to be carried
    // out in the same run.
    QTest::newRow("mesh, then a page") << QStringList{QStringLiteral("--upload"),    QStringLiteral("mesh"),
                                                      QStringLiteral("preview.png"), QStringLiteral("ball.obj"),
                                                      QStringLiteral("--open-page"), QStringLiteral("5")}
                                       << true << 5 << 2
                                       << QStringList{QStringLiteral("preview.png"), QStringLiteral("ball.obj")};
    // A number is passed on unchanged, even one such as 7 that has no name in this table.
    QTest::newRow("kind by number") << QStringList{QStringLiteral("--upload"), QStringLiteral("7"),
                                                   QStringLiteral("x.png")}
                                    << true << -2 << 7 << QStringList{QStringLiteral("x.png")};
}

void tst_E2eHost::openPageAndUploadWaitForTheWindow()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, openCommunity);
    QFETCH(int, page);
    QFETCH(int, kind);
    QFETCH(QStringList, files);

    Harness harness;
    // Appended last, so the page and upload options stand before it on the command line. They
    // still have to wait for the window, which shows that the order of the options does not decide
    // the order of the actions.
    if (openCommunity)
        arguments << QStringLiteral("--open-community");
    const HostResult run = harness.RunHost(quitAfter(QStringLiteral("1.5")) + arguments);
    verifyCleanQuit(run);
    if (QTest::currentTestFailed())
        return;

    // The position both requests are measured against: each must be logged after the window was
    // shown.
    const int shown = run.IndexOf(QStringLiteral("Host"), QStringLiteral("WindowShown"));
    const QList<QJsonObject> pages = run.HostEvents(QStringLiteral("OpenPage"));
    if (page == -2) {
        QVERIFY(pages.isEmpty());
    } else {
        QCOMPARE(pages.size(), 1);
        QCOMPARE(pages.first().value(QStringLiteral("page")).toInt(), page);
        QVERIFY(run.IndexOf(QStringLiteral("Host"), QStringLiteral("OpenPage")) > shown);
    }
    const QList<QJsonObject> uploads = run.HostEvents(QStringLiteral("Upload"));
    if (kind < 0) {
        QVERIFY(uploads.isEmpty());
    } else {
        QCOMPARE(uploads.size(), 1);
        QCOMPARE(uploads.first().value(QStringLiteral("kind")).toInt(), kind);
        // The files were given relative to the folder the host starts in, so "brush.png" has to
        // arrive as the harness's root plus "/brush.png". The plug-in never sees a relative name.
        QStringList absolute;
        for (const QString &file : files)
            absolute << harness.Root() + QLatin1Char('/') + file;
        QStringList passed;
        for (const auto &file : uploads.first().value(QStringLiteral("files")).toArray())
            passed << file.toString();
        // Compares the order as well: for a mesh, the preview comes before the object file.
        QCOMPARE(passed, absolute);
        QVERIFY(run.IndexOf(QStringLiteral("Host"), QStringLiteral("Upload")) > shown);
    }
}

void tst_E2eHost::splashPictureIsShown()
{
    Harness harness;
    // The last folder is named after the version, which is how the host tells pictures apart. It
    // lies under the writable directory and has to exist before the picture is saved, as
    // QImage::save creates no folders.
    const QString folder = harness.WritableDirectory() + QStringLiteral("/KelvaraCommunity/splash/4R9");
    QVERIFY(QDir().mkpath(folder));
    QImage picture(320, 200, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    QVERIFY(picture.save(folder + QStringLiteral("/splashScreen.png")));

    // Another version's picture is not shown.
    HostResult run = harness.RunHost(quitAfter(QStringLiteral("0.5")));
    verifyCleanQuit(run);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(run.HostEvents(QStringLiteral("Splash")).isEmpty());

    // The same harness is used again, so the picture is still in place and the version name is the
    // only difference between the two runs.
    run =
        harness.RunHost(quitAfter(QStringLiteral("0.5")) << QStringLiteral("--version-name") << QStringLiteral("4R9"));
    verifyCleanQuit(run);
    if (QTest::currentTestFailed())
        return;
    const QList<QJsonObject> splash = run.HostEvents(QStringLiteral("Splash"));
    QCOMPARE(splash.size(), 1);
    QCOMPARE(splash.first().value(QStringLiteral("path")).toString(), folder + QStringLiteral("/splashScreen.png"));
    // The width of the saved picture shows that it was loaded, not merely found by its path.
    QCOMPARE(splash.first().value(QStringLiteral("width")).toInt(), 320);
    // Shown before the plug-ins are loaded, as a host's start-up screen is.
    QVERIFY(run.IndexOf(QStringLiteral("Host"), QStringLiteral("Splash")) < run.IndexOf(QStringLiteral("Plugin")));
}

void tst_E2eHost::communityWindowBrowsesTheSite()
{
    // Checked before anything is started: a build without the site skips the test and does not
    // fail it.
    if (!e2e::SiteProcess::IsBuilt())
        QSKIP("the community site is not built");
    Harness harness;
    // The site has to be up before the host starts, because the window makes its first requests as
    // soon as it opens.
    QVERIFY2(harness.StartSite(), qPrintable(harness.Site().LastError()));
    // The 60 seconds are only an upper limit in case the test fails to stop the host. They are
    // longer than the 30 second wait below, so the host does not quit while the test is still
    // waiting for a request.
    QVERIFY(harness.StartHost(quitAfter(QStringLiteral("60")) << QStringLiteral("--open-community")
                                                              << QStringLiteral("--open-page") << QStringLiteral("3")));
    WAIT_VERIFY_WITH_TIMEOUT(!harness.Site().Requests(QStringLiteral("/hivora/basem")).isEmpty(), 30000);
    const HostResult run = harness.StopHost();
    verifyCleanQuit(run);
    if (QTest::currentTestFailed())
        return;
    // The list cannot be empty, since the wait above ended only once it had an entry. Requests are
    // looked up without their query, while the recorded path includes it, as the comparison below
    // shows.
    const e2e::SiteRequest basem = harness.Site().Requests(QStringLiteral("/hivora/basem")).first();
    QCOMPARE(basem.method, QStringLiteral("GET"));
    QCOMPARE(basem.path, QStringLiteral("/hivora/basem?show_upload_box=1"));
    QCOMPARE(basem.status, 200);
}

void tst_E2eHost::uploadAsksTheSiteForTheLogIn()
{
    if (!e2e::SiteProcess::IsBuilt())
        QSKIP("the community site is not built");
    Harness harness;
    QVERIFY2(harness.StartSite(), qPrintable(harness.Site().LastError()));
    // A small, evenly grey picture is enough, since the upload is expected to stop before any
    // image is sent. The space in its file name checks that the path reaches the host as one
    // argument.
    QImage image(64, 64, QImage::Format_Grayscale8);
    image.fill(128);
    const QString file = harness.Root() + QStringLiteral("/my stamp.png");
    QVERIFY(image.save(file));
    // Not logged in: the plug-in asks the site, then warns and sends nothing.
    QVERIFY(harness.StartHost(quitAfter(QStringLiteral("60"))
                              << QStringLiteral("--open-community") << QStringLiteral("--upload")
                              << QStringLiteral("stamp") << file));
    // Stopping the host before this request arrives would prove nothing: no upload would have been
    // sent simply because the plug-in had not got that far.
    WAIT_VERIFY_WITH_TIMEOUT(!harness.Site().Requests(QStringLiteral("/hivora/checklogin")).isEmpty(), 30000);
    const HostResult run = harness.StopHost();
    verifyCleanQuit(run);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(run.HostEvents(QStringLiteral("Upload")).size(), 1);
    // Looked at only after the host has ended, so no late upload can still arrive behind this
    // check.
    QVERIFY(harness.Site().Requests(QStringLiteral("/ajax/_kvlupx")).isEmpty());
}

void tst_E2eHost::screenshotOfTheRunningHost()
{
    if (!Harness::HasDisplay())
        QSKIP("needs a display (the suite runs this under xvfb-run)");
    Harness harness;
    QVERIFY(harness.StartHost(quitAfter(QStringLiteral("60")) << QStringLiteral("--open-community")));
    // Waits on the log of the running host, as there is no HostResult until StopHost returns one.
    QVERIFY(harness.WaitForCall(QStringLiteral("Host"), QStringLiteral("WindowShown")));
    const QString path = harness.Root() + QStringLiteral("/screen.png");
    // The windows are shown; painting follows. Not an empty display: the main window's canvas
    // and the community window are on it.
    auto painted = [&path]() {
        // Each attempt writes the same file again. A failed screenshot counts as "not yet", so the
        // wait tries once more.
        if (!Harness::Screenshot(path))
            return false;
        // Reduces the screen to 64 by 48, which leaves 3072 pixels to look at. The default scaling
        // picks existing pixels and does not blend them, so it adds no colours of its own: a blank
        // display stays at one colour, far below the more than eight required. An unreadable
        // picture gives none and also fails.
        const QImage small = QImage(path).scaled(64, 48);
        QSet<QRgb> colours;
        for (int y = 0; y < small.height(); ++y)
            for (int x = 0; x < small.width(); ++x)
                colours.insert(small.pixel(x, y));
        return colours.size() > 8;
    };
    WAIT_VERIFY_WITH_TIMEOUT(painted(), 15000);
    // Reads the file left by the last, successful attempt.
    const QImage screen(path);
    QVERIFY(screen.width() >= 640 && screen.height() >= 480);
    // Asked to stop from outside, it quits as cleanly as after --quit-after.
    const HostResult run = harness.StopHost();
    verifyCleanQuit(run);
    if (QTest::currentTestFailed())
        return;
    // The two events tell the causes of a quit apart. --quit-after was given as well, but its 60
    // seconds had not passed, so only the signal may be logged.
    QCOMPARE(run.HostEvents(QStringLiteral("QuitSignal")).size(), 1);
    QVERIFY(run.HostEvents(QStringLiteral("QuitAfter")).isEmpty());
}

// The test process itself needs no display, as the windows belong to the host it starts and QImage
// works without a GUI application. Only the screenshot test depends on one, and it skips itself
// otherwise.
QTEST_GUILESS_MAIN(tst_E2eHost)
#include "tst_e2e_host.moc"
