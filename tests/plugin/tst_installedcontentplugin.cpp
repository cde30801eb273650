// The Installed Content window's entry in the host's Window menu, on the real host window:
// it carries the number of updates waiting, from the registry at start and from each check
// against a real server, while the window itself keeps its one title.
#include "../transfer/downloadfixture.h"

#include "app/mainwindow.h"
#include "library/updatechecker.h"
#include "plugin/installedcontentplugin.h"
#include "transfer/contentregistry.h"

#include <QAction>
#include <QMenu>

using namespace Hivora;
using kelvara::app::MainWindow;

class tst_InstalledContentPlugin : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void windowMenuCountsUpdates_data();
    void windowMenuCountsUpdates();

private:
    DownloadFixture m_fixture;
};

void tst_InstalledContentPlugin::initTestCase()
{
    initTestHost();
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_fixture.start());
}

void tst_InstalledContentPlugin::init()
{
    m_fixture.reset();
}

void tst_InstalledContentPlugin::cleanup()
{
    m_fixture.release();
}

void tst_InstalledContentPlugin::windowMenuCountsUpdates_data()
{
    QTest::addColumn<QList<bool>>("waiting"); // per item, as the registry holds it at start
    QTest::addColumn<QList<bool>>("changed"); // per item, whether the site has a new archive
    QTest::addColumn<QString>("atStart");
    QTest::addColumn<QString>("afterCheck");

    QTest::newRow("none waiting, none new")
        << QList<bool>{false, false} << QList<bool>{false, false} << "Installed Content"
        << "Installed Content";
    QTest::newRow("two waiting, then found current")
        << QList<bool>{true, true, false} << QList<bool>{false, false, false} << "Installed Content (2)"
        << "Installed Content";
    QTest::newRow("none waiting, then two new")
        << QList<bool>{false, false, false} << QList<bool>{true, false, true} << "Installed Content"
        << "Installed Content (2)";
    QTest::newRow("one waiting, still new")
        << QList<bool>{true, false} << QList<bool>{true, false} << "Installed Content (1)"
        << "Installed Content (1)";
}

void tst_InstalledContentPlugin::windowMenuCountsUpdates()
{
    QFETCH(QList<bool>, waiting);
    QFETCH(QList<bool>, changed);
    QFETCH(QString, atStart);
    QFETCH(QString, afterCheck);

    // Installed items with their files, as installation leaves them, served as they were.
    const QString folder = m_fixture.downloaded() + QStringLiteral("/Stamps");
    QVERIFY(QDir().mkpath(folder));
    ContentRegistry registry(ContentRegistry::DefaultPath());
    for (int i = 0; i < waiting.size(); ++i) {
        const QString name = QStringLiteral("item%1").arg(i);
        InstalledItem item;
        item.kind = ContentKind::Stamp;
        item.name = name + QStringLiteral(".png");
        item.sources = QStringList{m_fixture.url(name + QStringLiteral(".zip")).toString()};
        item.files = QStringList{folder + QLatin1Char('/') + item.name};
        QVERIFY(writeFile(item.files.first(), QByteArray("\x89PNG ") + name.toLatin1()));
        item.etag = QStringLiteral("\"v1\"");
        item.installedAt = QDateTime::currentDateTimeUtc();
        item.updateAvailable = waiting.at(i);
        registry.Put(item);
        Served served;
        served.body = QByteArray("archive ") + name.toLatin1();
        served.etag = changed.at(i) ? "\"v2\"" : "\"v1\"";
        m_fixture.serve(name + QStringLiteral(".zip"), served);
    }
    QVERIFY(registry.Save());

    InstalledContentPlugin plugin;
    kelvara::Kernel()->RegisterWindowPlugin(&plugin);
    MainWindow window;
    const QString name = plugin.Name();
    const auto entry = [&] {
        // The host asks for the title each time the menu opens.
        QMetaObject::invokeMethod(window.WindowMenu(), "aboutToShow");
        QAction *action = window.WindowAction(name);
        return action ? action->text() : QString();
    };
    QSignalSpy counted(&plugin, &InstalledContentPlugin::UpdatesCounted);
    plugin.Initialize();
    QVERIFY(counted.wait());
    QCOMPARE(entry(), atStart);

    // Opened from its entry, the window has its own title, count or none.
    QWidget *shown = window.OpenWindowPlugin(&plugin);
    QVERIFY(shown);
    QCOMPARE(shown->windowTitle(), QStringLiteral("Installed Content"));

    UpdateChecker checker;
    plugin.SetUpdateChecker(&checker);
    QSignalSpy finished(&checker, &UpdateChecker::Finished);
    checker.Check(UpdateChecker::CheckRequest::User);
    QVERIFY(finished.wait());
    QCOMPARE(entry(), afterCheck);
    QCOMPARE(shown->windowTitle(), QStringLiteral("Installed Content"));
    plugin.Shutdown();
}

QTEST_MAIN(tst_InstalledContentPlugin)
#include "tst_installedcontentplugin.moc"
