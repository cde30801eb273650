/*
 * Brings up the host from a set of options and checks what can be seen from outside: the kernel's
 * answers, the main window, the splash picture, the warnings and the JSON host-call log. The tests
 * share one course: fill or parse the options, construct the session on temporary directories,
 * call Start, look, then call Stop. Settings that come from the environment are put in place
 * before the session is constructed and taken away again after the test. Timed behaviour, such as
 * the first paint or the busy load, is waited for rather than read at once.
 */
#include "app/hostsession.h"
#include "app/mainwindow.h"
#include "common/waitfor.h"

#include "common/testhost.h"

#include <kelvara/kernel.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QRegularExpression>
#include <QSplashScreen>
#include <QTemporaryDir>
#include <QTest>

using kelvara::app::HostOptions;
using kelvara::app::HostSession;

namespace
{
// The host application's own events of one kind in the host-call log, in order.
QList<QJsonObject> hostEvents(const QString &log, const QString &event)
{
    // Treats the log as one JSON object per line. A line that does not parse, such as the empty
    // piece after the last newline, becomes an empty object, has no "call" value and is passed
    // over.
    QList<QJsonObject> out;
    QFile file(log);
    // A log that cannot be opened gives the same empty list as a log without matching events, so
    // an isEmpty check on the result accepts either.
    if (!file.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        if (entry.value(QStringLiteral("call")) == QLatin1String("Host") &&
            entry.value(QStringLiteral("event")) == event)
            out.append(entry);
    }
    return out;
}
} // namespace

// QTest runs the private slots in the order they are declared, with initTestCase once at the
// beginning and cleanup after each test function and each data row. A slot named with _data fills
// the table for the slot without that ending.
class tst_HostSession : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { initTestHost(); }
    void splashOfTheRunningVersion();
    void unknownPreferenceFailsStart();
    void stopRunsOnce();
    void pluginThatDoesNotLoadIsReported();
    void startUpTimesAreLogged();
    void busyLoad_data();
    void busyLoad();
    void cleanup();

private:
    // Lives as long as the test object, so the logs of different tests and rows lie side by side
    // and need different file names.
    QTemporaryDir m_logDir;
};

void tst_HostSession::cleanup()
{
    // Runs even after a failed check, so a log path or busy load set by one test or row cannot
    // reach the next session.
    qunsetenv("KELVARA_HOST_LOG");
    qunsetenv("KELVARA_BUSY");
}

void tst_HostSession::splashOfTheRunningVersion()
{
    QTemporaryDir install;
    QTemporaryDir writable;
    // The last folder is the version name, which must match versionName below for the session to
    // find the picture.
    const QString folder = writable.path() + QStringLiteral("/KelvaraCommunity/splash/6R2");
    QVERIFY(QDir().mkpath(folder));
    // The size is the picture's mark: 300 by 180 is compared with the splash pixmap further down.
    QImage picture(300, 180, QImage::Format_RGB32);
    picture.fill(Qt::darkRed);
    QVERIFY(picture.save(folder + QStringLiteral("/splashScreen.png")));

    HostOptions options;
    options.writableDirectory = writable.path();
    options.dataDirectory = writable.path() + QStringLiteral("/data");
    options.versionName = QStringLiteral("6R2");
    HostSession session(options, install.path());
    QString error;
    QVERIFY2(session.Start(&error), qPrintable(error));
    QCOMPARE(session.SplashPath(), folder + QStringLiteral("/splashScreen.png"));
    QCOMPARE(kelvara::Kernel()->SafeWritableDirectory(), writable.path());
    QCOMPARE(kelvara::Kernel()->KelvaraVersionName(), QStringLiteral("6R2"));
    QVERIFY(session.Splash());
    QVERIFY(session.Splash()->isVisible());
    QCOMPARE(session.Splash()->pixmap().size(), QSize(300, 180));
    QVERIFY(session.Window()->isVisible());
    // Gone by itself after a moment, driven by its timer.
    WAIT_VERIFY_WITH_TIMEOUT(!session.Splash(), 5000);
    session.Stop();
    QVERIFY(!session.Window());
}

void tst_HostSession::unknownPreferenceFailsStart()
{
    QTemporaryDir install;
    QTemporaryDir data;
    HostOptions options;
    QString error;
    // Parse accepts a preference nobody knows. The name is only refused by Start, which is why
    // this call must succeed and the next one fail.
    QVERIFY(options.Parse({QStringLiteral("kelvara"), QStringLiteral("--data-dir"), data.path(),
                           QStringLiteral("--writable-dir"), data.path(), QStringLiteral("--set-preference"),
                           QStringLiteral("Nowhere/Nothing=1")},
                          &error));
    HostSession session(options, install.path());
    QVERIFY(!session.Start(&error));
    QVERIFY(error.contains(QLatin1String("Nowhere/Nothing")));
    QVERIFY(!session.Window());
    QVERIFY(!session.Splash()); // no picture of this version
    // Stop is called after a failed Start as well, when there is no window to take down.
    session.Stop();
}

void tst_HostSession::stopRunsOnce()
{
    QTemporaryDir install;
    QTemporaryDir data;
    HostOptions options;
    options.dataDirectory = data.path();
    options.writableDirectory = data.path();
    options.beta = true;
    HostSession session(options, install.path());
    QString error;
    QVERIFY(session.Start(&error));
    QVERIFY(kelvara::Kernel()->IsBetaVersion());
    session.Stop();
    // The second call finds the session already stopped and has to return without harm.
    session.Stop();
    QVERIFY(!session.Window());
}

void tst_HostSession::pluginThatDoesNotLoadIsReported()
{
    QTemporaryDir install;
    QTemporaryDir data;
    HostOptions options;
    options.dataDirectory = data.path();
    options.writableDirectory = data.path();
    options.plugins = QStringList{data.path() + QStringLiteral("/NotThere.so")};
    HostSession session(options, install.path());
    // Must be set up before Start, which is where the warning is written. QTest also fails the
    // test if an announced message never arrives, so this line checks the warning as well as
    // hiding it.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^kelvara: A plug-in could not be loaded: .*NotThere")));
    QString error;
    // The host still comes up, and says so in its status line.
    QVERIFY(session.Start(&error));
    QCOMPARE(session.Warnings().size(), 1);
    QVERIFY(session.Window()->StatusLabel()->text().contains(QLatin1String("NotThere")));
    // Status type 2 is an error, the same number the kernel's SetStatus takes.
    QCOMPARE(session.Window()->StatusLabel()->property("statusType").toInt(), 2);
    session.Stop();
}

void tst_HostSession::startUpTimesAreLogged()
{
    const QString log = m_logDir.filePath(QStringLiteral("times.log"));
    // The variable has to be set before the session exists, so that the events of its start land
    // in this file.
    qputenv("KELVARA_HOST_LOG", log.toLocal8Bit());
    QTemporaryDir install;
    QTemporaryDir data;
    HostOptions options;
    options.dataDirectory = data.path();
    options.writableDirectory = data.path();
    options.plugins = QStringList{QStringLiteral(TEST_VALID_PLUGIN)};
    HostSession session(options, install.path());
    QString error;
    QVERIFY2(session.Start(&error), qPrintable(error));
    // The value stays negative until the window has painted, and painting needs the event loop,
    // which the wait keeps running.
    WAIT_VERIFY(session.FirstPaintMs() >= 0);
    // repaint paints at once instead of queuing, so a second paint has surely happened before the
    // log is read. The count of one FirstPaint below depends on that.
    session.Window()->repaint(); // later paints are not first ones

    const QList<QJsonObject> modules = hostEvents(log, QStringLiteral("ModuleStartup"));
    QCOMPARE(modules.size(), 1);
    const QJsonObject &module = modules.first();
    QCOMPARE(module.value(QStringLiteral("path")).toString(), QStringLiteral(TEST_VALID_PLUGIN));
    QVERIFY(module.value(QStringLiteral("loadWallMs")).toDouble() > 0);
    // Only the type is checked here, so a CPU time of 0 for a quick load passes too.
    QVERIFY(module.value(QStringLiteral("loadCpuMs")).isDouble());
    // The test module's Initialize computes for 20 ms of CPU time.
    QVERIFY(module.value(QStringLiteral("initializeWallMs")).toDouble() >= 19.9);
    // The bound sits 0.1 ms under the 20 ms of work to leave room for rounding.
    QVERIFY(module.value(QStringLiteral("initializeCpuMs")).toDouble() >= 19.9);

    const QList<QJsonObject> paints = hostEvents(log, QStringLiteral("FirstPaint"));
    QCOMPARE(paints.size(), 1);
    const double paint = paints.first().value(QStringLiteral("milliseconds")).toDouble();
    // The logged figure may be rounded: 123.46 against 123.456 differs by 0.004 and passes.
    QVERIFY(qAbs(paint - session.FirstPaintMs()) <= 0.01);
    // Timed from before the modules loaded: the paint comes after their work.
    QVERIFY2(paint >= module.value(QStringLiteral("loadWallMs")).toDouble() +
                          module.value(QStringLiteral("initializeWallMs")).toDouble(),
             qPrintable(QString::number(paint)));
    session.Stop();
}

// A null environment array means the variable is not set at all. Rows that expect no load carry 0
// for both numbers and no source.
void tst_HostSession::busyLoad_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QByteArray>("environment");
    QTest::addColumn<int>("busy");
    QTest::addColumn<int>("period");
    QTest::addColumn<QString>("source");
    QTest::newRow("option") << QStringLiteral("2/10") << QByteArray() << 2 << 10 << QStringLiteral("option");
    QTest::newRow("environment") << QString() << QByteArray("3/12") << 3 << 12 << QStringLiteral("environment");
    // With both given the option wins whole: 2 and 10 are expected, nothing of 3/12.
    QTest::newRow("option over environment")
        << QStringLiteral("2/10") << QByteArray("3/12") << 2 << 10 << QStringLiteral("option");
    // 12 ms of work do not fit into a period of 3 ms, so the value is refused and no load runs.
    QTest::newRow("bad environment") << QString() << QByteArray("12/3") << 0 << 0 << QString();
    QTest::newRow("empty environment") << QString() << QByteArray("") << 0 << 0 << QString();
    QTest::newRow("neither") << QString() << QByteArray() << 0 << 0 << QString();
}

void tst_HostSession::busyLoad()
{
    QFETCH(QString, option);
    QFETCH(QByteArray, environment);
    QFETCH(int, busy);
    QFETCH(int, period);
    QFETCH(QString, source);
    // The row's name goes into the file name, so the count of BusyLoad events is not mixed with
    // that of another row.
    const QString log = m_logDir.filePath(QStringLiteral("busy-%1.log").arg(QLatin1String(QTest::currentDataTag())));
    qputenv("KELVARA_HOST_LOG", log.toLocal8Bit());
    // Tests for null, not for empty, so that a row can also export a variable without content.
    if (!environment.isNull())
        qputenv("KELVARA_BUSY", environment);
    QTemporaryDir install;
    QTemporaryDir data;
    QStringList arguments{QStringLiteral("kelvara"), QStringLiteral("--data-dir"), data.path(),
                          QStringLiteral("--writable-dir"), data.path()};
    if (!option.isEmpty())
        arguments << QStringLiteral("--busy") << option;
    HostOptions options;
    QString error;
    QVERIFY2(options.Parse(arguments, &error), qPrintable(error));
    // True for "bad environment" alone: 12/3 is not empty and its busy value is 0. The message
    // pattern can therefore name 12/3 outright.
    const bool warns = !environment.isEmpty() && !busy;
    if (warns)
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^kelvara: KELVARA_BUSY=\"12/3\" is no ")));

    HostSession session(options, install.path());
    QVERIFY2(session.Start(&error), qPrintable(error));
    QCOMPARE(session.Warnings().size(), warns ? 1 : 0);
    const QList<QJsonObject> events = hostEvents(log, QStringLiteral("BusyLoad"));
    // Without a load there must be no trace of one in the log either, and the remaining checks do
    // not apply.
    if (!busy) {
        QVERIFY(!session.Busy().IsActive());
        QVERIFY(events.isEmpty());
        session.Stop();
        return;
    }
    QVERIFY(session.Window()->isVisible());
    QCOMPARE(session.Busy().BusyMs(), busy);
    QCOMPARE(session.Busy().PeriodMs(), period);
    QCOMPARE(events.size(), 1);
    QCOMPARE(events.first().value(QStringLiteral("busyMs")).toInt(), busy);
    QCOMPARE(events.first().value(QStringLiteral("periodMs")).toInt(), period);
    QCOMPARE(events.first().value(QStringLiteral("source")).toString(), source);
    // It runs on this thread, from its event loop.
    WAIT_VERIFY(session.Busy().Stretches() > 0);
    session.Stop();
    // Stop has to end the load too, not just close the window.
    QVERIFY(!session.Busy().IsActive());
}

QTEST_MAIN(tst_HostSession)
#include "tst_hostsession.moc"
