#include "app/hostsession.h"
#include "app/mainwindow.h"
#include "common/waitfor.h"

#include "common/testhost.h"

#include <kelvara/kernel.h>

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QRegularExpression>
#include <QSplashScreen>
#include <QTemporaryDir>
#include <QTest>

using kelvara::app::HostOptions;
using kelvara::app::HostSession;

class tst_HostSession : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { initTestHost(); }
    void splashOfTheRunningVersion();
    void unknownPreferenceFailsStart();
    void stopRunsOnce();
    void pluginThatDoesNotLoadIsReported();
};

void tst_HostSession::splashOfTheRunningVersion()
{
    QTemporaryDir install;
    QTemporaryDir writable;
    const QString folder = writable.path() + QStringLiteral("/KelvaraCommunity/splash/6R2");
    QVERIFY(QDir().mkpath(folder));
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
    QVERIFY(options.Parse({QStringLiteral("kelvara"), QStringLiteral("--data-dir"), data.path(),
                           QStringLiteral("--writable-dir"), data.path(), QStringLiteral("--set-preference"),
                           QStringLiteral("Nowhere/Nothing=1")},
                          &error));
    HostSession session(options, install.path());
    QVERIFY(!session.Start(&error));
    QVERIFY(error.contains(QLatin1String("Nowhere/Nothing")));
    QVERIFY(!session.Window());
    QVERIFY(!session.Splash()); // no picture of this version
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
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^kelvara: A plug-in could not be loaded: .*NotThere")));
    QString error;
    // The host still comes up, and says so in its status line.
    QVERIFY(session.Start(&error));
    QCOMPARE(session.Warnings().size(), 1);
    QVERIFY(session.Window()->StatusLabel()->text().contains(QLatin1String("NotThere")));
    QCOMPARE(session.Window()->StatusLabel()->property("statusType").toInt(), 2);
    session.Stop();
}

QTEST_MAIN(tst_HostSession)
#include "tst_hostsession.moc"
