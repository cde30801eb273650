#include "app/mainwindow.h"

#include "common/testhost.h"

#include <kelvara/kernel.h>
#include <kelvara/plugin.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using kelvara::app::MainWindow;

namespace
{

// A window plug-in of the framework whose answers the test chooses.
class TestPlugin : public kelvara::WebBrowserPlugin
{
    Q_OBJECT
public:
    TestPlugin(const QString &name, const QString &title) : kelvara::WebBrowserPlugin(name, title) {}
    // The window is a child of the main window and may have been destroyed with it. The guarded
    // pointer is then null and the delete does nothing; otherwise the window goes with the
    // plug-in.
    ~TestPlugin() override { delete m_window.data(); }

    bool IsEnabled() override { return enabled; }
    bool AddToWindowMenu() override { return inMenu; }
    QWidget *CreateWindow(QWidget *parent, const QString &title) override
    {
        // Counts the calls, not the windows: a call answered with null below is counted as well.
        ++createCalls;
        // One window at a time. While it exists the answer is null, and the caller has to fetch it
        // through Window instead.
        if (m_window)
            return nullptr;
        // The parent given by the caller owns the dialog; this class only watches it.
        auto *dialog = new QDialog(parent);
        dialog->setWindowTitle(title);
        m_window = dialog;
        return dialog;
    }
    QWidget *Window() override { return m_window; }
    // Nothing is sent anywhere. The files and the kind are kept in call order for the test to
    // compare.
    void Upload(const QStringList &files, int kind) override { uploads.append({files, kind}); }
    void ListContent(int kind, QList<QFileInfo> &files, const QString &nameFilter) override
    {
        // The filter is noted but not applied; the content set by the test is appended as it is. A
        // kind without content adds nothing, since value returns an empty list for a missing key.
        filters.append(nameFilter);
        files += content.value(kind);
    }

    // Read afresh at every IsEnabled call, so a test can switch the plug-in on or off while a
    // window is open.
    bool enabled = true;
    bool inMenu = true;
    int createCalls = 0;
    QList<QPair<QStringList, int>> uploads;
    QMap<int, QList<QFileInfo>> content;
    QStringList filters;

private:
    // Becomes null by itself when the dialog is destroyed, after which CreateWindow would make a
    // new one.
    QPointer<QWidget> m_window;
};

// Answers the next modal file dialog with a file, from the event loop.
void answerFileDialog(const QString &file)
{
    // Has to be called before the code that opens the dialog. That code blocks, and the timer
    // fires inside the dialog's own event loop, when it is the active modal widget.
    QTimer::singleShot(0, [file]() {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        dialog->selectFile(file);
        // accept is protected in QFileDialog but public in QDialog. The call is virtual, so the
        // file dialog's own version still runs.
        static_cast<QDialog *>(dialog)->accept();
    });
}

QColor iconColour(const QListWidgetItem *item)
{
    // A pixmap may come back smaller than the 64 by 64 asked for, so the centre is taken from its
    // real size: a 40 by 30 image is read at 20, 15.
    const QImage icon = item->icon().pixmap(64, 64).toImage();
    return QColor(icon.pixel(icon.width() / 2, icon.height() / 2));
}

QStringList trayPaths(const MainWindow &window)
{
    QStringList paths;
    // Keeps the order of the rows, which the comparisons with whole lists rely on.
    for (int row = 0; row < window.Tray()->count(); ++row)
        paths << window.Tray()->item(row)->data(MainWindow::PathRole).toString();
    return paths;
}

// The meshes of the Create > Mesh menu; the placeholder entry carries no path.
QStringList meshPaths(const MainWindow &window)
{
    QStringList paths;
    for (QAction *action : window.MeshMenu()->actions())
        if (action->isVisible() && !action->data().toString().isEmpty())
            paths << action->data().toString();
    return paths;
}

// Returns the path it was given, so that a call can stand where the path is needed. The single
// flat colour lets iconColour tell which file an icon was made from.
QString writeImage(const QString &path, Qt::GlobalColor colour)
{
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(colour);
    image.save(path);
    return path;
}

} // namespace

class tst_MainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { initTestHost(); }
    void cleanup()
    {
        kelvara::Kernel()->ClearWindowPlugins();
        kelvara::Kernel()->TrayAccessor()->Clear();
        kelvara::Kernel()->ClearMeshes();
    }
    void titleAndWindowMenu();
    void openingCreatesThenRaises();
    void statusLineColours_data();
    void statusLineColours();
    void trayShowsAndSelectsItems();
    void trayKeepsOrderThroughRemovals_data();
    void trayKeepsOrderThroughRemovals();
    void meshMenuAndScene();
    void installedContentAtStartUp();
    void removingContent_data();
    void removingContent();
    void uploadMenuAsksForFiles();
    void uploadFollowsTheWindowEntry();
    void detachedWindowCallsNoPlugin();
};

void tst_MainWindow::titleAndWindowMenu()
{
    // Three cases side by side: a plug-in that is enabled and listed, one that is listed but
    // disabled, and one that does not want an entry. The first registers before the window is
    // built, the others after it.
    TestPlugin community(QStringLiteral("Hivora"), QStringLiteral("Kelvara Community"));
    TestPlugin disabled(QStringLiteral("Other"), QStringLiteral("Other Window"));
    disabled.enabled = false;
    TestPlugin hidden(QStringLiteral("Hidden"), QStringLiteral("Hidden Window"));
    hidden.inMenu = false;
    kelvara::Kernel()->RegisterWindowPlugin(&community);

    MainWindow window;
    QCOMPARE(window.windowTitle(), QStringLiteral("Kelvara"));
    // The entry is looked up by the plug-in's name, while the text it shows is the title.
    QVERIFY(window.WindowAction(QStringLiteral("Hivora")));
    // Plug-ins registered later appear as they register.
    kelvara::Kernel()->RegisterWindowPlugin(&disabled);
    kelvara::Kernel()->RegisterWindowPlugin(&hidden);
    QAction *entry = window.WindowAction(QStringLiteral("Hivora"));
    QVERIFY(entry);
    QCOMPARE(entry->text(), QStringLiteral("Kelvara Community"));
    QVERIFY(entry->isEnabled());
    QVERIFY(window.WindowAction(QStringLiteral("Other")));
    QVERIFY(!window.WindowAction(QStringLiteral("Other"))->isEnabled());
    QVERIFY(!window.WindowAction(QStringLiteral("Hidden")));
    // Plug-in entries come before Preferences, which is always there.
    const QList<QAction *> actions = window.WindowMenu()->actions();
    QVERIFY(actions.indexOf(entry) < actions.indexOf(window.PreferencesAction()));

    // IsEnabled is asked again whenever the menu opens.
    community.enabled = false;
    // Raises the menu's signal without opening a menu on screen, which would need someone to close
    // it.
    QMetaObject::invokeMethod(window.WindowMenu(), "aboutToShow");
    QVERIFY(!window.WindowAction(QStringLiteral("Hivora"))->isEnabled());
}

// Follows the window of a plug-in from its first opening to the case where it exists but is
// hidden. Both ways must end with the same widget visible and with one windowOpened signal.
void tst_MainWindow::openingCreatesThenRaises()
{
    TestPlugin community(QStringLiteral("Hivora"), QStringLiteral("Kelvara Community"));
    kelvara::Kernel()->RegisterWindowPlugin(&community);
    MainWindow window;
    window.show();
    QSignalSpy opened(&window, &MainWindow::windowOpened);

    window.WindowAction(QStringLiteral("Hivora"))->trigger();
    QCOMPARE(community.createCalls, 1);
    QWidget *created = community.Window();
    QVERIFY(created);
    QVERIFY(created->isVisible());
    QCOMPARE(created->parentWidget(), &window);
    QCOMPARE(created->windowTitle(), QStringLiteral("Kelvara Community"));
    QCOMPARE(opened.count(), 1);

    // The second time CreateWindow answers null and the existing window comes back.
    created->hide();
    // The call count goes to 2 although no second dialog is made, which shows that the window asks
    // CreateWindow first and falls back to Window.
    QCOMPARE(window.OpenWindowPlugin(&community), created);
    QCOMPARE(community.createCalls, 2);
    QVERIFY(created->isVisible());
    QCOMPARE(opened.count(), 2);
}

void tst_MainWindow::statusLineColours_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("coloured");
    QTest::newRow("notice") << 0 << false;
    QTest::newRow("warning") << 1 << true;
    QTest::newRow("error") << 2 << true;
}

void tst_MainWindow::statusLineColours()
{
    QFETCH(int, type);
    QFETCH(bool, coloured);
    MainWindow window;
    // Goes through the kernel, not the window, so the connection between the two is tested as
    // well.
    kelvara::Kernel()->SetStatus(type, QStringLiteral("Download completed."));
    QCOMPARE(window.StatusLabel()->text(), QStringLiteral("Download completed."));
    QCOMPARE(window.StatusLabel()->styleSheet().contains(QLatin1String("color")), coloured);
    // Only the error's exact colour is pinned; for a warning it is enough that a colour is set.
    if (type == 2)
        QVERIFY(window.StatusLabel()->styleSheet().contains(QLatin1String("#d32f2f")));
    // The next notice takes the colour away again.
    kelvara::Kernel()->SetStatus(0, QStringLiteral("ok"));
    QVERIFY(window.StatusLabel()->styleSheet().isEmpty());
}

void tst_MainWindow::trayShowsAndSelectsItems()
{
    QTemporaryDir dir;
    // Content and thumbnails get different colours throughout, so that the icon's colour tells
    // which file it came from.
    const QString brush = writeImage(dir.filePath(QStringLiteral("11351479-brush.png")), Qt::gray);
    const QString thumb = writeImage(dir.filePath(QStringLiteral("11351479-th_brush.png")), Qt::red);
    MainWindow window;
    kelvara::TrayAccessor *tray = kelvara::Kernel()->TrayAccessor();

    tray->AddAndSelectTrayItem(QStringLiteral("Stamp"), brush, thumb);
    // Neither the file nor a thumbnail exists here. The item must be added and selected all the
    // same.
    tray->AddAndSelectTrayItem(QStringLiteral("Stencil"), dir.filePath(QStringLiteral("missing.png")), QString());
    QCOMPARE(window.Tray()->count(), 2);
    // This pointer is used to the end of the test. It stays good because adding the same path
    // again changes the item in place instead of replacing it.
    QListWidgetItem *first = window.Tray()->item(0);
    QCOMPARE(first->data(MainWindow::KindRole).toString(), QStringLiteral("Stamp"));
    QCOMPARE(first->data(MainWindow::PathRole).toString(), brush);
    // Named without the installation's date stamp, with its kind.
    QCOMPARE(first->text(), QStringLiteral("brush\nStamp"));
    // The icon is the thumbnail, not the content.
    QCOMPARE(iconColour(first), QColor(Qt::red));
    // An item whose files are missing still shows, with a placeholder.
    QVERIFY(!window.Tray()->item(1)->icon().isNull());
    // Adding also selects: the second item, row 1, is now the current one.
    QCOMPARE(window.Tray()->currentRow(), 1);

    // The same path again selects the existing item, which takes the new thumbnail.
    const QString newer = writeImage(dir.filePath(QStringLiteral("11351480-th_brush.png")), Qt::blue);
    tray->AddAndSelectTrayItem(QStringLiteral("Stamp"), brush, newer);
    QCOMPARE(window.Tray()->count(), 2);
    // The kernel's own list must not grow either, or a window built later would show the item
    // twice.
    QCOMPARE(tray->Paths().size(), 2);
    QCOMPARE(window.Tray()->currentRow(), 0);
    QCOMPARE(first->data(MainWindow::ThumbnailRole).toString(), newer);
    QCOMPARE(tray->Thumbnail(brush), newer);
    QCOMPARE(iconColour(first), QColor(Qt::blue));

    // Without a thumbnail, and spelled another way, it is still the same item as it was.
    window.Tray()->setCurrentRow(1);
    // Row 1 was made current first, so that a change to row 0 can only come from this call. The
    // "/./" in the path must be resolved before comparing, and the empty thumbnail must not wipe
    // the stored one.
    tray->AddAndSelectTrayItem(QStringLiteral("Stamp"), dir.path() + QStringLiteral("/./11351479-brush.png"),
                               QString());
    QCOMPARE(window.Tray()->count(), 2);
    QCOMPARE(window.Tray()->currentRow(), 0);
    QCOMPARE(first->data(MainWindow::ThumbnailRole).toString(), newer);
    QCOMPARE(iconColour(first), QColor(Qt::blue));
}

void tst_MainWindow::trayKeepsOrderThroughRemovals_data()
{
    // Steps: "+name" adds /c/Stamps/name.png, "-name" removes it (the answer expected after a
    // colon: "-b:0" finds nothing); a name with "./" in front is another spelling of the path.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("removed by another spelling of its path")
        << QStringList{"+a", "+b", "+c", "-./b:1"} << QStringList{"a", "c"};
    QTest::newRow("removed from the middle and added again: last")
        << QStringList{"+a", "+b", "+c", "-b:1", "+b"} << QStringList{"a", "c", "b"};
    QTest::newRow("first and last removed") << QStringList{"+a", "+b", "+c", "-a:1", "-c:1"} << QStringList{"b"};
    QTest::newRow("added twice under two spellings, removed once")
        << QStringList{"+a", "+./a", "-a:1", "-./a:0"} << QStringList{};
    QTest::newRow("removed twice, then added again")
        << QStringList{"+a", "+b", "-a:1", "-a:0", "+a"} << QStringList{"b", "a"};
}

// The kernel's tray and the windows following it agree on the items and their order, whatever
// was added and removed on the way.
void tst_MainWindow::trayKeepsOrderThroughRemovals()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, expected);
    const auto path = [](const QString &name) { return QStringLiteral("/c/Stamps/") + name + QStringLiteral(".png"); };
    kelvara::TrayAccessor *tray = kelvara::Kernel()->TrayAccessor();
    MainWindow window;
    for (const QString &step : qAsConst(steps)) {
        const QString name = step.mid(1).section(QLatin1Char(':'), 0, 0);
        if (step.startsWith(QLatin1Char('+'))) {
            tray->AddAndSelectTrayItem(QStringLiteral("Stamp"), path(name), QString());
        } else {
            const bool expectedAnswer = step.section(QLatin1Char(':'), 1) == QLatin1String("1");
            QCOMPARE(tray->RemoveTrayItem(path(name)), expectedAnswer);
        }
    }
    QStringList paths;
    for (const QString &name : qAsConst(expected))
        paths << path(name);
    QCOMPARE(tray->Paths(), paths);
    QCOMPARE(trayPaths(window), paths);
    MainWindow later;
    QCOMPARE(trayPaths(later), paths);
}

void tst_MainWindow::meshMenuAndScene()
{
    MainWindow window;
    // No such file is needed: the menu and the scene work with the path alone.
    const QString mesh = QStringLiteral("/c/Downloaded/Meshes/11351479-ball.obj");
    kelvara::Kernel()->AddToCreateMeshMenu(QFileInfo(mesh));
    // Added twice on purpose. The menu and the kernel's list must both hold the mesh once.
    kelvara::Kernel()->AddToCreateMeshMenu(QFileInfo(mesh));
    QList<QAction *> meshes;
    // Hidden actions are left out because the placeholder for an empty menu stays in the list and
    // is merely made invisible.
    for (QAction *action : window.MeshMenu()->actions())
        if (action->isVisible())
            meshes << action;
    QCOMPARE(meshes.size(), 1);
    QCOMPARE(kelvara::Kernel()->Meshes(), QStringList{mesh});
    QCOMPARE(meshes.first()->data().toString(), mesh);
    // Unlike the tray, the mesh menu keeps the number in front of the name and drops only the
    // suffix.
    QCOMPARE(meshes.first()->text(), QStringLiteral("11351479-ball"));

    // Loading through the kernel's interface must reach the window's scene list, with the merge
    // flag visible in the text.
    kelvara::Kernel()->Interface()->Load(mesh, kelvara::Scene::LoadData::ByMerge(true));
    QCOMPARE(window.Scene()->count(), 1);
    QCOMPARE(window.Scene()->item(0)->data(Qt::UserRole).toString(), mesh);
    QVERIFY(window.Scene()->item(0)->text().contains(QLatin1String("merged")));
    // Creating from the menu puts another object into the scene.
    meshes.first()->trigger();
    QCOMPARE(window.Scene()->count(), 2);
}

void tst_MainWindow::installedContentAtStartUp()
{
    TestPlugin community(QStringLiteral("Hivora"), QStringLiteral("Kelvara Community"));
    // The keys are the content kinds: 0 for stamps, 1 for stencils and 2 for meshes.
    community.content[0] = {QFileInfo(QStringLiteral("/c/Stamps/a.png")), QFileInfo(QStringLiteral("/c/Stamps/b.png"))};
    community.content[1] = {QFileInfo(QStringLiteral("/c/Stencils/s.png"))};
    community.content[2] = {QFileInfo(QStringLiteral("/c/Meshes/m.obj"))};
    kelvara::Kernel()->RegisterWindowPlugin(&community);
    MainWindow window;
    window.ListInstalledContent();
    // Two stamps and one stencil make three tray items; the mesh goes to the menu instead. The
    // stencil comes last, at row 2, because the kinds are asked for in order.
    QCOMPARE(window.Tray()->count(), 3);
    QCOMPARE(window.Tray()->item(2)->data(MainWindow::KindRole).toString(), QStringLiteral("Stencil"));
    // Listed items are shown, not selected: nothing was just added.
    QCOMPARE(window.Tray()->currentRow(), -1);
    // One call for each kind, in the order 0, 1, 2, and only the meshes are asked for with a name
    // filter.
    QCOMPARE(community.filters, (QStringList{QString(), QString(), QStringLiteral("*.obj")}));
    bool found = false;
    for (QAction *action : window.MeshMenu()->actions())
        found = found || action->data().toString() == QLatin1String("/c/Meshes/m.obj");
    QVERIFY(found);
}

// Crosses the two kinds of content with the two ways it can get into the host. The same removal
// has to work in all four cases.
void tst_MainWindow::removingContent_data()
{
    QTest::addColumn<bool>("mesh");
    // Installed in an earlier session: listed by the host at start-up, not handed over.
    QTest::addColumn<bool>("listed");
    QTest::newRow("tray item handed over") << false << false;
    QTest::newRow("tray item listed") << false << true;
    QTest::newRow("mesh handed over") << true << false;
    QTest::newRow("mesh listed") << true << true;
}

// Removed by name through the meta-object, as the plug-in calls a host that may lack the call.
void tst_MainWindow::removingContent()
{
    QFETCH(bool, mesh);
    QFETCH(bool, listed);
    const QString folder = mesh ? QStringLiteral("/c/Meshes/") : QStringLiteral("/c/Stamps/");
    const QString suffix = mesh ? QStringLiteral(".obj") : QStringLiteral(".png");
    const QString kept = folder + QStringLiteral("1-kept") + suffix;
    const QString gone = folder + QStringLiteral("2-gone") + suffix;
    // Lets the checks below read the same for both kinds: paths from the mesh menu or from the
    // tray, in the order shown.
    const auto shown = [mesh](const MainWindow &window) { return mesh ? meshPaths(window) : trayPaths(window); };

    TestPlugin community(QStringLiteral("Hivora"), QStringLiteral("Kelvara Community"));
    community.content[mesh ? 2 : 0] = {QFileInfo(kept), QFileInfo(gone)};
    kelvara::Kernel()->RegisterWindowPlugin(&community);
    MainWindow window;
    if (listed) {
        // The window fetches the paths from the plug-in's content set above.
        window.ListInstalledContent();
    } else {
        for (const QString &path : {kept, gone}) {
            if (mesh)
                kelvara::Kernel()->AddToCreateMeshMenu(QFileInfo(path));
            else
                kelvara::Kernel()->TrayAccessor()->AddAndSelectTrayItem(QStringLiteral("Stamp"), path, QString());
        }
    }
    // A window opened later shows what is there and follows the removal as well.
    MainWindow later;
    QCOMPARE(shown(window), (QStringList{kept, gone}));
    // This window never asked the plug-in for its content. It can show the listed paths only if
    // the first window passed them on to the kernel.
    QCOMPARE(shown(later), (QStringList{kept, gone}));

    // The meshes are kept by the kernel itself and the tray items by its tray accessor. The cast
    // gives both branches the common type QObject.
    QObject *target = mesh ? static_cast<QObject *>(kelvara::Kernel()) : kelvara::Kernel()->TrayAccessor();
    const char *method = mesh ? "RemoveFromCreateMeshMenu" : "RemoveTrayItem";
    bool ok = false;
    // Two answers are checked: invokeMethod says whether the method was found and called, and ok
    // holds what the method itself returned, namely whether something was removed.
    QVERIFY(QMetaObject::invokeMethod(target, method, Q_RETURN_ARG(bool, ok), Q_ARG(QString, gone)));
    QVERIFY(ok);
    QCOMPARE(shown(window), QStringList{kept});
    QCOMPARE(shown(later), QStringList{kept});

    // Once more, and a path of the other kind: nothing there, nothing changes.
    const QString other = mesh ? QStringLiteral("/c/Stamps/1-kept.png") : QStringLiteral("/c/Meshes/1-kept.obj");
    for (const QString &path : {gone, other}) {
        // Set to true first, so that the false expected below must come from the call and is not
        // left over.
        ok = true;
        QVERIFY(QMetaObject::invokeMethod(target, method, Q_RETURN_ARG(bool, ok), Q_ARG(QString, path)));
        QVERIFY2(!ok, qPrintable(path));
        QCOMPARE(shown(window), QStringList{kept});
    }

    // ok is false after the loop, so a true here is again the method's own answer.
    QVERIFY(QMetaObject::invokeMethod(target, method, Q_RETURN_ARG(bool, ok), Q_ARG(QString, kept)));
    QVERIFY(ok);
    QVERIFY(shown(window).isEmpty());
    // An empty menu says so again.
    if (mesh)
        QVERIFY(window.MeshMenu()->actions().constFirst()->isVisible());
    // Gone from the kernel too: a window opened now shows none.
    MainWindow fresh;
    QVERIFY(shown(fresh).isEmpty());
}

void tst_MainWindow::uploadMenuAsksForFiles()
{
    // Walks through an upload with one file, one with two files and one that is cancelled. The
    // recorded uploads show what reached the plug-in.
    QTemporaryDir dir;
    const QString image = writeImage(dir.filePath(QStringLiteral("photo.png")), Qt::blue);
    const QString mesh = dir.filePath(QStringLiteral("ball.obj"));
    QFile file(mesh);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("v 0 0 0\n");
    file.close();

    TestPlugin community(QStringLiteral("Hivora"), QStringLiteral("Kelvara Community"));
    kelvara::Kernel()->RegisterWindowPlugin(&community);
    MainWindow window;
    window.show();

    // Queued before the trigger, which does not return until the file dialog has been closed.
    answerFileDialog(image);
    if (QTest::currentTestFailed())
        return;
    // The position of the entry is also the kind: 0 stamp, 1 stencil, 2 mesh. The plug-in gets the
    // same number.
    window.UploadMenu()->actions().at(0)->trigger();
    QCOMPARE(community.uploads.size(), 1);
    QCOMPARE(community.uploads.at(0).first, QStringList{image});
    QCOMPARE(community.uploads.at(0).second, 0);
    // The upload went through the community window, which was opened for it.
    QVERIFY(community.Window());

    // A mesh: the preview image first, then the mesh file.
    QTimer::singleShot(0, [image, mesh]() {
        // Remembered now, because the first dialog still has to be accepted after the answer for
        // the second is queued.
        auto *first = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        QVERIFY(first);
        QVERIFY(first->windowTitle().contains(QLatin1String("Preview")));
        // Queued before the first dialog is accepted, since accepting it lets the upload go on to
        // the second one, which blocks in turn.
        answerFileDialog(mesh);
        if (QTest::currentTestFailed())
            return;
        first->selectFile(image);
        static_cast<QDialog *>(first)->accept();
    });
    window.UploadMenu()->actions().at(2)->trigger();
    QCOMPARE(community.uploads.size(), 2);
    // The order matters: the preview image leads and the mesh follows, as in the dialogs.
    QCOMPARE(community.uploads.at(1).first, (QStringList{image, mesh}));
    QCOMPARE(community.uploads.at(1).second, 2);

    // Cancelled: nothing is uploaded.
    QTimer::singleShot(0, []() {
        // Any dialog will do here, as it is only turned down and no file is chosen.
        if (auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
            dialog->reject();
    });
    window.UploadMenu()->actions().at(1)->trigger();
    // The count is still 2, the two uploads made before.
    QCOMPARE(community.uploads.size(), 2);
}

// File > Upload to Community is there exactly when the community's Window entry is: both ask
// IsEnabled, and both follow a change of the preferences at once.
void tst_MainWindow::uploadFollowsTheWindowEntry()
{
    TestPlugin community(QStringLiteral("Hivora"), QStringLiteral("Kelvara Community"));
    // Switched off before the window exists, so the entries have to start out disabled.
    community.enabled = false;
    kelvara::Kernel()->RegisterWindowPlugin(&community);
    MainWindow window;
    window.show();
    // Reads the three upload entries in menu order, ready to compare with one of the two lists
    // below.
    const auto uploadStates = [&window]() {
        QList<bool> states;
        for (QAction *action : window.UploadMenu()->actions())
            states << action->isEnabled();
        return states;
    };
    const QList<bool> allOff{false, false, false};
    const QList<bool> allOn{true, true, true};
    // Should a file dialog open all the same, it goes at once rather than hang the test.
    QTimer dismisser;
    // Counts the dialogs closed by the timer. It is what proves that none opened while the
    // community was off.
    int dismissed = 0;
    connect(&dismisser, &QTimer::timeout, this, [&dismissed]() {
        if (auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget())) {
            ++dismissed;
            dialog->reject();
        }
    });
    dismisser.start(5);

    QVERIFY(!window.WindowAction(QStringLiteral("Hivora"))->isEnabled());
    QCOMPARE(uploadStates(), allOff);
    // Opening the menu while the plug-in is still off must not enable anything.
    QMetaObject::invokeMethod(window.UploadMenu(), "aboutToShow");
    QCOMPARE(uploadStates(), allOff);
    for (QAction *action : window.UploadMenu()->actions())
        action->trigger();
    // Chosen while the menu had not followed yet: still nothing.
    window.UploadMenu()->actions().at(0)->setEnabled(true);
    window.UploadMenu()->actions().at(0)->trigger();
    // The entry forced on above is off again, so the attempt also brought the menu back in line
    // with IsEnabled.
    QCOMPARE(uploadStates(), allOff);
    // Handed files directly: no window is opened for them, and the status line says why.
    window.UploadFiles({QStringLiteral("/a.png")}, 0);
    QCOMPARE(dismissed, 0);
    QCOMPARE(community.createCalls, 0);
    QVERIFY(community.uploads.isEmpty());
    // Reported as an error, type 2, not as a mere notice.
    QCOMPARE(window.StatusLabel()->property("statusType").toInt(), 2);
    QVERIFY(window.StatusLabel()->text().contains(QLatin1String("not enabled")));

    // Switched on in the preference window: the entries follow as it closes.
    QTimer::singleShot(0, &community, [&community]() {
        // Changed while the preference window is open, just as a user would do it. The dialog is
        // then rejected, so the entries must follow however it closes.
        community.enabled = true;
        if (auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
            dialog->reject();
    });
    // Blocks until the timer above has closed the dialog; after that the entries must be right
    // without any menu being opened.
    window.ShowPreferences();
    QVERIFY(window.WindowAction(QStringLiteral("Hivora"))->isEnabled());
    QCOMPARE(uploadStates(), allOn);

    // And off again, seen as the Window menu opens.
    community.enabled = false;
    QMetaObject::invokeMethod(window.WindowMenu(), "aboutToShow");
    QVERIFY(!window.WindowAction(QStringLiteral("Hivora"))->isEnabled());
    // Opening the Window menu refreshes the upload entries too, not only its own.
    QCOMPARE(uploadStates(), allOff);
    community.enabled = true;
    // The other way in: here the upload menu itself is opened and must ask again.
    QMetaObject::invokeMethod(window.UploadMenu(), "aboutToShow");
    QCOMPARE(uploadStates(), allOn);
}

void tst_MainWindow::detachedWindowCallsNoPlugin()
{
    TestPlugin community(QStringLiteral("Hivora"), QStringLiteral("Kelvara Community"));
    kelvara::Kernel()->RegisterWindowPlugin(&community);
    MainWindow window;
    // From here on the window must not call the plug-in, although it is still registered with the
    // kernel.
    window.DetachPlugins();
    QVERIFY(!window.WindowAction(QStringLiteral("Hivora")));
    // Opening the menu normally asks the plug-ins again. It must not bring the entry back after
    // detaching.
    QMetaObject::invokeMethod(window.WindowMenu(), "aboutToShow");
    QVERIFY(!window.WindowAction(QStringLiteral("Hivora")));
    for (QAction *action : window.UploadMenu()->actions())
        QVERIFY(!action->isEnabled());
    // Handing files over directly goes past the disabled entries, so the upload itself has to
    // refuse: no window is created and nothing is passed on.
    window.UploadFiles({QStringLiteral("/a.png")}, 0);
    QVERIFY(community.uploads.isEmpty());
    QCOMPARE(community.createCalls, 0);
}

// Both classes with Q_OBJECT are defined in this source, not in a header, so moc's result has to
// be included below them.
QTEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
