/*
 * Checks how HostOptions turns the host's command line into fields, and which input it refuses.
 * ParseUploadKind, ParsePreference and ParseStep are called directly with one text each; the other
 * tests build a whole argument list with args() and send it through Parse. Most tests are table
 * driven: a slot ending in _data fills the rows, and the slot of the same name without that ending
 * runs once per row. Expected paths are built from the current directory, so that directory must
 * stay the same between parsing and comparing. Two tests parse again with a used object, which
 * requires Parse to start from the defaults each time.
 */
#include "app/hostoptions.h"

#include <QDir>
#include <QTest>

using kelvara::app::HostOptions;
using kelvara::app::HostStep;
using kelvara::app::PreferenceAssignment;

// Qt Test finds the tests through the meta-object, so a test has to be declared under private
// slots to run at all. A table slot is matched by name: renaming steps() without steps_data()
// would leave it without its rows, and its QFETCH calls would fail.
class tst_HostOptions : public QObject
{
    Q_OBJECT

private slots:
    void everyOption();
    void repeatableOptionsAndInlineValues();
    void uploadKinds_data();
    void uploadKinds();
    void preferenceAssignments_data();
    void preferenceAssignments();
    void windowsAndSteps();
    void timedSteps();
    void stallLog_data();
    void stallLog();
    void steps_data();
    void steps();
    void busyLoad_data();
    void busyLoad();
    void mistakes_data();
    void mistakes();
};

// Builds the list Parse expects, with the program name first. Parse has to skip that entry,
// because a stray word such as "file.png" is refused elsewhere in these tests. args({}) therefore
// stands for a start without any options, not for an empty list.
static QStringList args(std::initializer_list<const char *> list)
{
    QStringList out{QStringLiteral("kelvara")};
    for (const char *a : list)
        out << QString::fromUtf8(a);
    return out;
}

// Gives many options in one command line, with their values as separate words, so that an option
// taking too many or too few words would upset the ones after it. Afterwards the same object is
// parsed twice more to check the defaults.
void tst_HostOptions::everyOption()
{
    HostOptions options;
    QString error;
    QVERIFY2(options.Parse(args({"--plugin",
                                 "mods/Hivora.so",
                                 "--data-dir",
                                 "/d",
                                 "--writable-dir",
                                 "w",
                                 "--version-name",
                                 "5R0",
                                 "--beta",
                                 "--open-community",
                                 "--open-page",
                                 "4",
                                 "--upload",
                                 "mesh",
                                 "p.png",
                                 "m.obj",
                                 "--set-preference",
                                 "Paths/Kelvara Community=/c",
                                 "--quit-after",
                                 "2.5"}),
                           &error),
             qPrintable(error));
    // Relative paths come out absolute, based on the current directory: "w" becomes here + "/w",
    // while "/d" is already absolute and stays as it is.
    const QString here = QDir::currentPath();
    QCOMPARE(options.plugins, QStringList{here + QStringLiteral("/mods/Hivora.so")});
    QCOMPARE(options.dataDirectory, QStringLiteral("/d"));
    QCOMPARE(options.writableDirectory, here + QStringLiteral("/w"));
    QCOMPARE(options.versionName, QStringLiteral("5R0"));
    QVERIFY(options.beta);
    QVERIFY(options.openCommunity);
    QVERIFY(options.openPage);
    QCOMPARE(options.page, 4);
    QVERIFY(options.upload);
    // The word "mesh" is stored as its number, 2. The words after it are collected as files until
    // the next option, so "p.png" and "m.obj" belong to the upload and "--set-preference" ends it.
    QCOMPARE(options.uploadKind, 2);
    QCOMPARE(options.uploadFiles, (QStringList{here + QStringLiteral("/p.png"), here + QStringLiteral("/m.obj")}));
    QCOMPARE(options.preferences.size(), 1);
    QCOMPARE(options.preferences.first().group, QStringLiteral("Paths"));
    QCOMPARE(options.preferences.first().name, QStringLiteral("Kelvara Community"));
    QCOMPARE(options.preferences.first().value, QStringLiteral("/c"));
    // The option takes seconds, fractions included, and the field holds milliseconds: 2.5 becomes
    // 2500.
    QCOMPARE(options.quitAfterMs, 2500);
    QVERIFY(!options.help);

    // The same object again, now without options. What the long command line set must be gone, or
    // a second Parse would mix two command lines.
    QVERIFY(options.Parse(args({}), &error));
    QVERIFY(options.plugins.isEmpty());
    // -1 means that no quit time was given. It cannot be confused with a real value, since a
    // negative time on the command line is refused.
    QCOMPARE(options.quitAfterMs, -1);
    QVERIFY(!options.openPage && !options.upload && !options.beta);
    QVERIFY(!options.noPlugins);
    // 0 stands for no busy load. The command line cannot produce it, because "0/16" is refused.
    QCOMPARE(options.busyMs, 0);

    // Parsed on its own, because --no-plugins together with --plugin is refused as a
    // contradiction.
    QVERIFY(options.Parse(args({"--no-plugins"}), &error));
    QVERIFY(options.noPlugins);
}

void tst_HostOptions::repeatableOptionsAndInlineValues()
{
    HostOptions options;
    QString error;
    // An inline value starts after the first equals sign of the argument, and the rest is passed
    // on whole. "--set-preference=G/B=x=y" gives the text "G/B=x=y", which then splits into group
    // G, name B and value "x=y". The inline form and the separate word may be mixed for one
    // option, and repeated options add up in the order given.
    QVERIFY(options.Parse(args({"--plugin", "/a.so", "--plugin=/b.so", "--set-preference", "G/A=1",
                                "--set-preference=G/B=x=y", "--open-page=-3", "--help"}),
                          &error));
    QCOMPARE(options.plugins, (QStringList{QStringLiteral("/a.so"), QStringLiteral("/b.so")}));
    QCOMPARE(options.preferences.size(), 2);
    QCOMPARE(options.preferences.at(1).name, QStringLiteral("B"));
    QCOMPARE(options.preferences.at(1).value, QStringLiteral("x=y"));
    // A page may be negative, unlike a delay or a quit time. That is why openPage is a flag of its
    // own: no page number is left over to mean "not given".
    QCOMPARE(options.page, -3);
    // Asking for help is not an error: Parse succeeds, sets the flag and keeps what the other
    // options gave.
    QVERIFY(options.help);
}

void tst_HostOptions::uploadKinds_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("kind");
    // The three words stand for 0, 1 and 2 in any case of letters. A whole number is taken as it
    // is, even outside that range, so 9 and -1 pass through unchanged.
    QTest::newRow("stamp") << QStringLiteral("stamp") << true << 0;
    QTest::newRow("stencil in capitals") << QStringLiteral("STENCIL") << true << 1;
    QTest::newRow("mesh") << QStringLiteral("mesh") << true << 2;
    QTest::newRow("number") << QStringLiteral("9") << true << 9;
    QTest::newRow("negative number") << QStringLiteral("-1") << true << -1;
    // For refused rows the kind column is only a filler; the test does not look at it.
    QTest::newRow("other word") << QStringLiteral("brush") << false << 0;
    QTest::newRow("empty") << QString() << false << 0;
}

void tst_HostOptions::uploadKinds()
{
    QFETCH(QString, word);
    QFETCH(bool, ok);
    QFETCH(int, kind);
    int parsed = 0;
    QCOMPARE(HostOptions::ParseUploadKind(word, &parsed), ok);
    // The number is compared only after success, so these rows promise nothing about what a
    // refused word leaves in the output.
    if (ok)
        QCOMPARE(parsed, kind);
}

void tst_HostOptions::preferenceAssignments_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("group");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::newRow("spaces") << QStringLiteral("Kelvara Community/Proxy server host=h") << true
                            << QStringLiteral("Kelvara Community") << QStringLiteral("Proxy server host")
                            << QStringLiteral("h");
    // An empty value is allowed, while an empty group or name is refused. The null QString in the
    // table compares equal to an empty one.
    QTest::newRow("empty value") << QStringLiteral("G/N=") << true << QStringLiteral("G") << QStringLiteral("N")
                                 << QString();
    // The group ends at the first slash, and later slashes belong to the value. Splitting at the
    // last slash would give the group "Paths/Kelvara Community=/a" instead of "Paths".
    QTest::newRow("slash in the value") << QStringLiteral("Paths/Kelvara Community=/a/b") << true
                                        << QStringLiteral("Paths") << QStringLiteral("Kelvara Community")
                                        << QStringLiteral("/a/b");
    QTest::newRow("no group") << QStringLiteral("N=v") << false << QString() << QString() << QString();
    QTest::newRow("empty group") << QStringLiteral("/N=v") << false << QString() << QString() << QString();
    QTest::newRow("no value") << QStringLiteral("G/N") << false << QString() << QString() << QString();
    QTest::newRow("empty name") << QStringLiteral("G/=v") << false << QString() << QString() << QString();
}

void tst_HostOptions::preferenceAssignments()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    PreferenceAssignment assignment;
    QCOMPARE(HostOptions::ParsePreference(text, &assignment), ok);
    // A refused text has no parts worth comparing, and the group, name and value of its row are
    // fillers.
    if (!ok)
        return;
    QFETCH(QString, group);
    QFETCH(QString, name);
    QFETCH(QString, value);
    QCOMPARE(assignment.group, group);
    QCOMPARE(assignment.name, name);
    QCOMPARE(assignment.value, value);
}

void tst_HostOptions::windowsAndSteps()
{
    HostOptions options;
    QString error;
    // After --after-tray-item comes the count, then steps up to the next option.
    // "--open-window=Other" closes the first group after two steps, and the next --after-tray-item
    // starts a second group rather than adding to the first. With the inline count "=2" the steps
    // still follow as separate words.
    QVERIFY2(options.Parse(args({"--open-window", "Installed Content", "--after-tray-item", "1", "answer:Yes",
                                 "click:Installed Content/Remove", "--open-window=Other", "--after-tray-item=2",
                                 "grab:Installed Content=shot.png", "--beta"}),
                           &error),
             qPrintable(error));
    QCOMPARE(options.openWindows, (QStringList{QStringLiteral("Installed Content"), QStringLiteral("Other")}));
    QCOMPARE(options.stepGroups.size(), 2);
    QCOMPARE(options.stepGroups.at(0).trayItem, 1);
    QCOMPARE(options.stepGroups.at(0).steps.size(), 2);
    QCOMPARE(options.stepGroups.at(0).steps.at(1).action, HostStep::Click);
    QCOMPARE(options.stepGroups.at(1).trayItem, 2);
    QCOMPARE(options.stepGroups.at(1).steps.size(), 1);
    // The steps end at the next option; the picture's path is taken from here, before the
    // host changes its working directory.
    QCOMPARE(options.stepGroups.at(1).steps.first().target, QDir::currentPath() + QStringLiteral("/shot.png"));
    QVERIFY(options.beta);
}

// --after shares --after-tray-item's steps; the groups keep their order and their kind.
void tst_HostOptions::timedSteps()
{
    HostOptions options;
    QString error;
    // Three groups in one command line: timed, tray, timed. Each is closed by the option that
    // follows it, the last one by --beta, which must still be recognised as an option.
    QVERIFY2(options.Parse(args({"--after", "2.5", "open:Installed Content", "select-all:Installed Content",
                                 "--after-tray-item", "1", "answer:Yes", "--after=0", "reload:W", "--beta"}),
                           &error),
             qPrintable(error));
    QCOMPARE(options.stepGroups.size(), 3);
    QCOMPARE(options.stepGroups.at(0).afterMs, 2500);
    // A tray item of 0 marks a timed group. Counting starts at 1 and "--after-tray-item 0" is
    // refused, so 0 is free for this.
    QCOMPARE(options.stepGroups.at(0).trayItem, 0);
    QCOMPARE(options.stepGroups.at(0).steps.size(), 2);
    QCOMPARE(options.stepGroups.at(0).steps.at(1).action, HostStep::SelectAll);
    // For a tray group the delay is -1 and not 0, because 0 is a valid delay, as the third group
    // shows. Code that tells the kinds apart by afterMs has to test for a negative value.
    QCOMPARE(options.stepGroups.at(1).afterMs, -1);
    QCOMPARE(options.stepGroups.at(1).trayItem, 1);
    QCOMPARE(options.stepGroups.at(2).afterMs, 0);
    QCOMPARE(options.stepGroups.at(2).steps.first().action, HostStep::Reload);
    QVERIFY(options.beta);
}

void tst_HostOptions::stallLog_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("path"); // empty: refused
    const QString here = QDir::currentPath();
    QTest::newRow("relative path") << args({"--stall-log", "out/stalls.jsonl"})
                                   << here + QStringLiteral("/out/stalls.jsonl");
    QTest::newRow("inline, absolute") << args({"--stall-log=/tmp/s.jsonl"}) << QStringLiteral("/tmp/s.jsonl");
    // A repeated --stall-log replaces the earlier path, whereas --plugin and --open-window collect
    // their values.
    QTest::newRow("the last one counts") << args({"--stall-log", "/a", "--stall-log", "/b"}) << QStringLiteral("/b");
    QTest::newRow("before other options") << args({"--stall-log", "/s", "--beta"}) << QStringLiteral("/s");
    // A missing value and an empty inline one are refused alike, with the same message.
    QTest::newRow("no value") << args({"--stall-log"}) << QString();
    QTest::newRow("empty inline value") << args({"--stall-log="}) << QString();
}

void tst_HostOptions::stallLog()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, path);
    HostOptions options;
    QString error;
    // An empty path in the row means that Parse has to fail, so the table needs no separate column
    // for that.
    QCOMPARE(options.Parse(arguments, &error), !path.isEmpty());
    if (path.isEmpty()) {
        QCOMPARE(error, QStringLiteral("--stall-log needs a value"));
        return;
    }
    QCOMPARE(options.stallLogPath, path);
    // Parsing again without the option must clear the path, or the log of an earlier command line
    // would stay switched on.
    QVERIFY(options.Parse(args({"--beta"}), &error));
    QVERIFY(options.stallLogPath.isEmpty());
}

void tst_HostOptions::steps_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    // The action travels as an int, a type the test table knows without any further declaration;
    // the rows and the comparison convert the enum.
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("target");
    // Which fields are filled depends on the action: open, reload and select-all set only the
    // window, answer sets only the target, and click, select and grab need both.
    QTest::newRow("open") << QStringLiteral("open:Installed Content") << true << int(HostStep::Open)
                          << QStringLiteral("Installed Content") << QString();
    QTest::newRow("select all") << QStringLiteral("select-all:T") << true << int(HostStep::SelectAll)
                                << QStringLiteral("T") << QString();
    QTest::newRow("answer") << QStringLiteral("answer:Yes") << true << int(HostStep::Answer) << QString()
                            << QStringLiteral("Yes");
    // The last slash separates window and button, so a window title may contain slashes:
    // "A/B/Remove" is the button "Remove" in the window "A/B".
    QTest::newRow("click, slash in the title") << QStringLiteral("click:A/B/Remove") << true << int(HostStep::Click)
                                               << QStringLiteral("A/B") << QStringLiteral("Remove");
    QTest::newRow("select a row") << QStringLiteral("select:Transfers/dragon_scales.zip") << true
                                  << int(HostStep::Select) << QStringLiteral("Transfers")
                                  << QStringLiteral("dragon_scales.zip");
    QTest::newRow("select without a text") << QStringLiteral("select:T/") << false << 0 << QString() << QString();
    QTest::newRow("reload") << QStringLiteral("reload:Kelvara Community") << true << int(HostStep::Reload)
                            << QStringLiteral("Kelvara Community") << QString();
    // The action ends at the first colon and the window at the first equals sign. Everything after
    // that is the path, so "T=/p/a=b:c.png" gives the window "T" and the path "/p/a=b:c.png" with
    // its own signs intact.
    QTest::newRow("grab, colon and equals in the path")
        << QStringLiteral("grab:T=/p/a=b:c.png") << true << int(HostStep::Grab) << QStringLiteral("T")
        << QStringLiteral("/p/a=b:c.png");
    QTest::newRow("unknown action") << QStringLiteral("press:T/B") << false << 0 << QString() << QString();
    QTest::newRow("no argument") << QStringLiteral("open:") << false << 0 << QString() << QString();
    QTest::newRow("no action") << QStringLiteral("Installed Content") << false << 0 << QString() << QString();
    QTest::newRow("click without a button") << QStringLiteral("click:T/") << false << 0 << QString() << QString();
    // Without a slash there is no telling the window from the button, so the step is refused
    // rather than aimed at some window.
    QTest::newRow("click without a window") << QStringLiteral("click:Remove") << false << 0 << QString() << QString();
    QTest::newRow("grab without a path") << QStringLiteral("grab:T") << false << 0 << QString() << QString();
}

void tst_HostOptions::steps()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    HostStep step;
    QCOMPARE(HostOptions::ParseStep(text, &step), ok);
    if (!ok)
        return;
    QFETCH(int, action);
    QFETCH(QString, window);
    QFETCH(QString, target);
    QCOMPARE(int(step.action), action);
    QCOMPARE(step.window, window);
    QCOMPARE(step.target, target);
}

void tst_HostOptions::busyLoad_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("busy");
    QTest::addColumn<int>("period");
    // The value is busy time, slash, period, both whole numbers, and they reach busyMs and
    // busyPeriodMs unchanged. The busy time must be at least 1 and less than the period: 8/16
    // passes, while 16/16, 20/16 and 0/16 do not.
    QTest::newRow("half busy") << args({"--busy", "8/16"}) << true << 8 << 16;
    QTest::newRow("inline value") << args({"--busy=1/1000"}) << true << 1 << 1000;
    QTest::newRow("spaces around the figures") << args({"--busy", " 3 / 4 "}) << true << 3 << 4;
    QTest::newRow("the last one counts") << args({"--busy", "1/2", "--busy", "5/7"}) << true << 5 << 7;
    QTest::newRow("busy all the time") << args({"--busy", "16/16"}) << false << 0 << 0;
    QTest::newRow("busy longer than the period") << args({"--busy", "20/16"}) << false << 0 << 0;
    QTest::newRow("never busy") << args({"--busy", "0/16"}) << false << 0 << 0;
    // The leading dash does not turn "-8/16" into an option. It is read as the value of --busy and
    // then refused, so the message can quote it.
    QTest::newRow("negative") << args({"--busy", "-8/16"}) << false << 0 << 0;
    QTest::newRow("one figure") << args({"--busy", "8"}) << false << 0 << 0;
    QTest::newRow("no period") << args({"--busy", "8/"}) << false << 0 << 0;
    QTest::newRow("three figures") << args({"--busy", "2/4/8"}) << false << 0 << 0;
    QTest::newRow("fractions") << args({"--busy", "2.5/10"}) << false << 0 << 0;
    QTest::newRow("words") << args({"--busy", "half/full"}) << false << 0 << 0;
    QTest::newRow("empty inline value") << args({"--busy="}) << false << 0 << 0;
}

void tst_HostOptions::busyLoad()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, ok);
    QFETCH(int, busy);
    QFETCH(int, period);
    HostOptions options;
    QString error;
    QCOMPARE(options.Parse(arguments, &error), ok);
    if (!ok) {
        // The message names the option and repeats what was given.
        QVERIFY2(error.startsWith(QLatin1String("--busy needs")), qPrintable(error));
        // Takes the refused value from the last argument, so a refused row must end with its
        // --busy value; another option after it would break this check. The prefix "--busy=" is 7
        // characters long, so mid(7) leaves the value. For the row "--busy=" that is an empty
        // text, and the message has to contain two quotation marks side by side.
        const QString given =
            arguments.last().startsWith(QLatin1String("--busy=")) ? arguments.last().mid(7) : arguments.last();
        QVERIFY2(error.contains(QLatin1Char('"') + given + QLatin1Char('"')), qPrintable(error));
        return;
    }
    QCOMPARE(options.busyMs, busy);
    QCOMPARE(options.busyPeriodMs, period);
}

void tst_HostOptions::mistakes_data()
{
    QTest::addColumn<QStringList>("arguments");
    // Option names must match in full: "--plugins" is not taken for "--plugin".
    QTest::newRow("unknown option") << args({"--plugins", "x"});
    QTest::newRow("stray file") << args({"file.png"});
    QTest::newRow("missing value at the end") << args({"--data-dir"});
    QTest::newRow("empty plug-in path") << args({"--plugin="});
    QTest::newRow("page is no number") << args({"--open-page", "x"});
    QTest::newRow("negative quit time") << args({"--quit-after", "-1"});
    QTest::newRow("switch with a value") << args({"--beta=yes"});
    QTest::newRow("bad upload kind") << args({"--upload", "texture", "a.png"});
    QTest::newRow("bad preference") << args({"--set-preference", "Name=1"});
    QTest::newRow("window without a title") << args({"--open-window="});
    QTest::newRow("tray count from zero") << args({"--after-tray-item", "0", "open:T"});
    // A group needs at least one step. Here --beta ends it before any was given.
    QTest::newRow("no steps") << args({"--after-tray-item", "1", "--beta"});
    // One bad step refuses the whole command line, even after a good one.
    QTest::newRow("bad step") << args({"--after-tray-item", "1", "open:T", "wave:T"});
    QTest::newRow("timed steps, negative delay") << args({"--after", "-1", "open:T"});
    QTest::newRow("timed steps, delay is no number") << args({"--after", "soon", "open:T"});
    QTest::newRow("timed steps, none given") << args({"--after", "1"});
    QTest::newRow("timed steps, bad step") << args({"--after", "1", "wave:T"});
    // In busyLoad_data this row would make the message check look for "--busy" itself as the
    // quoted value, since it is the last argument.
    QTest::newRow("busy without a value") << args({"--busy"});
    QTest::newRow("no plug-ins and a plug-in") << args({"--no-plugins", "--plugin", "/a.so"});
    QTest::newRow("no plug-ins with a value") << args({"--no-plugins=yes"});
}

// Asks only for a refusal and some message, not for its wording. A row with two mistakes would
// still pass if one of them came to be accepted, so each row should hold a single one.
void tst_HostOptions::mistakes()
{
    QFETCH(QStringList, arguments);
    HostOptions options;
    QString error;
    QVERIFY(!options.Parse(arguments, &error));
    QVERIFY(!error.isEmpty());
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file has to be included
// after the class because Q_OBJECT is used in a source file, not in a header.
QTEST_GUILESS_MAIN(tst_HostOptions)
#include "tst_hostoptions.moc"
