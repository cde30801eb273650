/*
 * Builds the host's main window and keeps its menus, tray, scene list and status line in step with
 * the kernel. The constructor creates the widgets, connects the kernel's signals to the slots,
 * then replays what the kernel already holds through those same slots. Tray items and mesh entries
 * are keyed by file path, so a repeated announcement finds the existing entry instead of adding
 * another. Plug-ins are looked up through the kernel at the moment of use, because they can come
 * and go while the window lives. Once DetachPlugins has set m_detached, the menus and the open and
 * upload paths stop calling them.
 */
#include "mainwindow.h"

#include "canvaswidget.h"
#include "constants.h"
#include "hostevent.h"
#include "preferencesdialog.h"

#include <kelvara/kernel.h>
#include <kelvara/plugin.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDockWidget>
#include <QFileDialog>
#include <QFileInfo>
#include <QImageReader>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStatusBar>

namespace kelvara::app
{

namespace
{
// A neutral tile for an item whose thumbnail cannot be read.
QIcon placeholderIcon(const QString &kind)
{
    QPixmap pixmap(64, 64);
    pixmap.fill(QColor(0x3a, 0x3d, 0x42));
    QPainter painter(&pixmap);
    painter.setPen(QColor(0xbb, 0xbb, 0xbb));
    // With a one-pixel pen drawRect covers one pixel more than the given size, so 63 puts the
    // right and bottom edges on the last pixels of the 64-pixel tile.
    painter.drawRect(0, 0, 63, 63);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, kind.left(1));
    return QIcon(pixmap);
}

// Tries the thumbnail first, then the item's own file, which may itself be an image. The
// placeholder is used when neither can be read, so the result has a picture in every case.
QIcon thumbnailIcon(const QString &thumbnail, const QString &path, const QString &kind)
{
    for (const QString &candidate : {thumbnail, path}) {
        if (candidate.isEmpty())
            continue;
        QImageReader reader(candidate);
        const QImage image = reader.read();
        // Scaling keeps the proportions: a 200 x 100 image becomes 64 x 32.
        if (!image.isNull())
            return QIcon(QPixmap::fromImage(image.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    }
    return placeholderIcon(kind);
}
} // namespace

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent)
{
    setWindowTitle(QLatin1String(Constants::MainWindowTitle));
    setObjectName(QStringLiteral("KelvaraMainWindow"));
    // Created without a parent; setCentralWidget takes ownership.
    m_canvas = new CanvasWidget;
    setCentralWidget(m_canvas);
    BuildMenus();
    BuildDocks();

    m_status = new QLabel;
    m_status->setObjectName(QStringLiteral("StatusText"));
    statusBar()->addWidget(m_status, 1);
    m_lastFolder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);

    // The widgets the slots write to, m_status included, must exist before these connections are
    // made, since a signal may arrive as soon as they are.
    HostKernel *kernel = Kernel();
    connect(kernel, &HostKernel::statusChanged, this, &MainWindow::ShowStatus);
    connect(kernel, &HostKernel::meshMenuAdded, this, &MainWindow::AddMesh);
    connect(kernel, &HostKernel::meshMenuRemoved, this, &MainWindow::RemoveMesh);
    connect(kernel, &HostKernel::windowPluginRegistered, this, &MainWindow::RefreshWindowMenu);
    TrayAccessor *tray = kernel->TrayAccessor();
    // A lambda, because a connection to the slot itself cannot use its default argument, and that
    // default would select the item. Passing false leaves the user's selection alone until
    // itemSelected arrives.
    connect(tray, &TrayAccessor::itemAdded, this,
            [this](const QString &kind, const QString &path, const QString &thumbnail) {
                AddTrayItem(kind, path, thumbnail, false);
            });
    connect(tray, &TrayAccessor::itemSelected, this, &MainWindow::SelectTrayItem);
    connect(tray, &TrayAccessor::itemThumbnailChanged, this, &MainWindow::SetTrayThumbnail);
    connect(tray, &TrayAccessor::itemRemoved, this, &MainWindow::RemoveTrayItem);
    connect(kernel->Interface(), &SceneInterface::loaded, this, &MainWindow::AddSceneItem);
    // The tray and the menu show the kernel's: what came before this window is there too.
    for (const QString &path : tray->Paths())
        AddTrayItem(tray->Kind(path), path, tray->Thumbnail(path), false);
    for (const QString &path : kernel->Meshes())
        AddMesh(path);
    RefreshWindowMenu();
    resize(1280, 860);
}

MainWindow::~MainWindow() = default;

void MainWindow::BuildMenus()
{
    QMenu *file = menuBar()->addMenu(tr("&File"));
    m_uploadMenu = file->addMenu(tr("&Upload to Community"));
    m_uploadMenu->setObjectName(QStringLiteral("UploadMenu"));
    // The position in this list is the kind number passed to ChooseAndUpload and on to the
    // plug-in: 0 stamp, 1 stencil, 2 mesh. Reordering the words would upload files as the wrong
    // kind.
    const QStringList words = {tr("&Stamp…"), tr("S&tencil…"), tr("&Mesh…")};
    for (int kind = 0; kind < words.size(); ++kind) {
        QAction *action = m_uploadMenu->addAction(words.at(kind));
        action->setObjectName(QStringLiteral("Upload%1").arg(kind));
        connect(action, &QAction::triggered, this, [this, kind]() { ChooseAndUpload(kind); });
    }
    connect(m_uploadMenu, &QMenu::aboutToShow, this, &MainWindow::RefreshUploadMenu);
    file->addSeparator();
    QAction *quit = file->addAction(tr("&Quit"), this, &QWidget::close);
    quit->setShortcut(QKeySequence::Quit);

    QMenu *create = menuBar()->addMenu(tr("&Create"));
    m_meshMenu = create->addMenu(tr("&Mesh"));
    m_meshMenu->setObjectName(QStringLiteral("MeshMenu"));
    // This entry stays in the menu for good and is merely hidden while meshes are listed.
    // MeshAction skips it and RemoveMesh counts it.
    m_noMeshAction = m_meshMenu->addAction(tr("(no meshes installed)"));
    m_noMeshAction->setEnabled(false);

    m_windowMenu = menuBar()->addMenu(tr("&Window"));
    m_windowMenu->setObjectName(QStringLiteral("WindowMenu"));
    // The separator must be the first permanent entry: RefreshWindowMenu inserts the plug-ins'
    // entries before whatever comes first once the old ones are gone.
    m_windowMenu->addSeparator();
    m_preferencesAction = m_windowMenu->addAction(tr("&Preferences…"), this, &MainWindow::ShowPreferences);
    m_preferencesAction->setObjectName(QStringLiteral("PreferencesAction"));
    // IsEnabled may change with the preferences; ask again whenever the menu opens.
    connect(m_windowMenu, &QMenu::aboutToShow, this, &MainWindow::RefreshWindowMenu);
}

void MainWindow::BuildDocks()
{
    m_tray = new QListWidget;
    m_tray->setObjectName(QStringLiteral("Tray"));
    m_tray->setViewMode(QListView::IconMode);
    m_tray->setIconSize(QSize(64, 64));
    m_tray->setGridSize(QSize(96, 104));
    m_tray->setResizeMode(QListView::Adjust);
    // Static keeps the user from dragging items about; the grid alone places them.
    m_tray->setMovement(QListView::Static);
    m_tray->setWordWrap(true);
    auto *trayDock = new QDockWidget(tr("Tray"), this);
    trayDock->setObjectName(QStringLiteral("TrayDock"));
    // The dock takes ownership of the list, which was created without a parent; the scene's dock
    // does the same below.
    trayDock->setWidget(m_tray);
    addDockWidget(Qt::LeftDockWidgetArea, trayDock);

    m_scene = new QListWidget;
    m_scene->setObjectName(QStringLiteral("Scene"));
    auto *sceneDock = new QDockWidget(tr("Scene"), this);
    sceneDock->setObjectName(QStringLiteral("SceneDock"));
    sceneDock->setWidget(m_scene);
    addDockWidget(Qt::RightDockWidgetArea, sceneDock);
    resizeDocks({trayDock, sceneDock}, {240, 220}, Qt::Horizontal);
}

WindowPlugin *MainWindow::FindPlugin(const QString &name)
{
    // The first match wins if two plug-ins share a name.
    for (WindowPlugin *plugin : Kernel()->WindowPlugins())
        if (plugin->Name() == name)
            return plugin;
    return nullptr;
}

WebBrowserPlugin *MainWindow::CommunityPlugin()
{
    // The cast gives null both for a missing plug-in and for one of that name but another type;
    // either way the first web browser plug-in registered is taken instead.
    if (auto *hivora = qobject_cast<WebBrowserPlugin *>(FindPlugin(QLatin1String(Constants::CommunityPluginName))))
        return hivora;
    for (WindowPlugin *plugin : Kernel()->WindowPlugins())
        if (auto *browser = qobject_cast<WebBrowserPlugin *>(plugin))
            return browser;
    return nullptr;
}

bool MainWindow::IsUploadAvailable() const
{
    // As the community's Window entry: a plug-in that is not enabled opens no window to upload from.
    WebBrowserPlugin *plugin = m_detached ? nullptr : CommunityPlugin();
    return plugin && plugin->IsEnabled();
}

void MainWindow::RefreshUploadMenu()
{
    // Asked once, so that the three entries agree. After DetachPlugins the answer is false without
    // a plug-in being called.
    const bool available = IsUploadAvailable();
    for (QAction *action : m_uploadMenu->actions())
        action->setEnabled(available);
}

void MainWindow::RefreshWindowMenu()
{
    // Both follow IsEnabled, and are asked again at the same moments.
    RefreshUploadMenu();
    for (QAction *action : qAsConst(m_pluginActions)) {
        m_windowMenu->removeAction(action);
        // Deleted later, not here: a rebuild may be reached from the triggered signal of one of
        // these very actions, when opening a plug-in's window leads to another registration.
        action->deleteLater();
    }
    m_pluginActions.clear();
    if (m_detached)
        return;
    // With the old entries removed, this is the separator. Inserting before it one after another
    // keeps the kernel's order: plug-ins A and B give A, B, separator, Preferences.
    QAction *before = m_windowMenu->actions().value(0);
    for (WindowPlugin *plugin : Kernel()->WindowPlugins()) {
        if (!plugin->AddToWindowMenu())
            continue;
        auto *action = new QAction(plugin->Title(), m_windowMenu);
        const QString name = plugin->Name();
        action->setObjectName(QStringLiteral("Window:") + name);
        // WindowAction finds the entry by this name; the visible text is the title, which need not
        // equal it.
        action->setData(name);
        action->setEnabled(plugin->IsEnabled());
        // Found again by name when chosen: the plug-in may have gone meanwhile.
        connect(action, &QAction::triggered, this, [this, name]() {
            if (WindowPlugin *found = FindPlugin(name))
                OpenWindowPlugin(found);
        });
        m_windowMenu->insertAction(before, action);
        m_pluginActions.append(action);
    }
}

QAction *MainWindow::WindowAction(const QString &pluginName) const
{
    // The action found lives until the next RefreshWindowMenu, which also runs whenever the menu
    // opens, so callers should not keep the pointer.
    for (QAction *action : m_pluginActions)
        if (action->data().toString() == pluginName)
            return action;
    return nullptr;
}

QWidget *MainWindow::OpenWindowPlugin(WindowPlugin *plugin)
{
    if (!plugin || m_detached)
        return nullptr;
    // Null here is not yet a failure: the plug-in may have its window already, and Window() is
    // asked for it below. The event records the answer of CreateWindow alone.
    QWidget *window = plugin->CreateWindow(this, plugin->Title());
    HostEvent(QStringLiteral("CreateWindow"),
              {{QStringLiteral("plugin"), plugin->Name()}, {QStringLiteral("created"), window != nullptr}});
    if (!window)
        window = plugin->Window();
    if (!window)
        return nullptr;
    window->show();
    window->raise();
    window->activateWindow();
    HostEvent(QStringLiteral("WindowShown"),
              {{QStringLiteral("plugin"), plugin->Name()}, {QStringLiteral("title"), window->windowTitle()}});
    emit windowOpened(plugin, window);
    return window;
}

void MainWindow::ListInstalledContent()
{
    // Indexed by the kind number given to ListContent; the text becomes the tray item's kind.
    // Meshes, kind 2, are listed separately below because they go to the menu.
    static const char *const kinds[] = {"Stamp", "Stencil"};
    for (WindowPlugin *plugin : Kernel()->WindowPlugins()) {
        auto *browser = qobject_cast<WebBrowserPlugin *>(plugin);
        if (!browser)
            continue;
        for (int kind = 0; kind < 2; ++kind) {
            QList<QFileInfo> files;
            browser->ListContent(kind, files, QString());
            // Through the kernel, so that a plug-in can take them away again.
            for (const QFileInfo &file : qAsConst(files))
                Kernel()->TrayAccessor()->AddItem(QLatin1String(kinds[kind]), file.filePath(), QString());
        }
        QList<QFileInfo> meshes;
        browser->ListContent(2, meshes, QLatin1String(Constants::MeshNameFilter));
        for (const QFileInfo &mesh : qAsConst(meshes))
            Kernel()->AddMesh(mesh.filePath());
    }
}

void MainWindow::ShowStatus(int type, const QString &text)
{
    // The framework's types: 0 notice, 1 warning, 2 error.
    QString colour;
    // Types other than 1 and 2 leave the colour empty, which clears the style sheet and so removes
    // the colour of an earlier warning or error.
    if (type == 2)
        colour = QStringLiteral("#d32f2f");
    else if (type == 1)
        colour = QStringLiteral("#b26a00");
    m_status->setStyleSheet(colour.isEmpty() ? QString()
                                             : QStringLiteral("QLabel { color: %1; font-weight: bold; }").arg(colour));
    m_status->setProperty("statusType", type);
    m_status->setText(text);
}

QListWidgetItem *MainWindow::TrayItem(const QString &path) const
{
    // Gives null for an unknown path and adds nothing to the hash. The path must match character
    // for character, as it is not normalised.
    return m_trayItems.value(path);
}

void MainWindow::AddTrayItem(const QString &kind, const QString &path, const QString &thumbnail, bool select)
{
    QListWidgetItem *item = TrayItem(path);
    if (!item) {
        // Installed content carries a date stamp in front of its name ("11351479-brush").
        QString name = QFileInfo(path).completeBaseName();
        // The lookahead asks for at least one character after the hyphen, so "11351479-brush"
        // becomes "brush" while "123-" stays whole and the name is never emptied.
        static const QRegularExpression dateStamp(QStringLiteral("^\\d+-(?=.)"));
        name.remove(dateStamp);
        // Filled before it joins the tray: each change of an item in it tells the view.
        item = new QListWidgetItem(thumbnailIcon(thumbnail, path, kind), name + QLatin1Char('\n') + kind);
        item->setToolTip(QStringLiteral("%1\n%2").arg(kind, path));
        item->setData(KindRole, kind);
        item->setData(PathRole, path);
        item->setData(ThumbnailRole, thumbnail);
        // The list widget owns the item from here on; m_trayItems holds a plain pointer, so an
        // item must leave both together, as in RemoveTrayItem.
        m_tray->addItem(item);
        m_trayItems.insert(path, item);
    } else {
        // A known path keeps its item, kind and place; just the thumbnail can change.
        SetTrayThumbnail(path, thumbnail);
    }
    if (select)
        SelectTrayItem(path);
}

void MainWindow::SelectTrayItem(const QString &path)
{
    // An unknown path leaves the current selection as it is.
    if (QListWidgetItem *item = TrayItem(path)) {
        m_tray->setCurrentItem(item);
        m_tray->scrollToItem(item);
    }
}

void MainWindow::SetTrayThumbnail(const QString &path, const QString &thumbnail)
{
    QListWidgetItem *item = TrayItem(path);
    // An empty thumbnail keeps the present icon, and an unchanged path saves reading and scaling
    // the image again.
    if (!item || thumbnail.isEmpty() || item->data(ThumbnailRole).toString() == thumbnail)
        return;
    item->setData(ThumbnailRole, thumbnail);
    item->setIcon(thumbnailIcon(thumbnail, path, item->data(KindRole).toString()));
}

void MainWindow::RemoveTrayItem(const QString &path)
{
    // take() drops the hash entry first, so no dangling pointer stays behind; deleting the item
    // also removes it from the list widget. For an unknown path take() gives null, and deleting
    // that does nothing.
    delete m_trayItems.take(path);
}

QAction *MainWindow::MeshAction(const QString &path) const
{
    // The placeholder carries no data, which reads as an empty string, so without the exclusion an
    // empty path would match it.
    for (QAction *action : m_meshMenu->actions())
        if (action != m_noMeshAction && action->data().toString() == path)
            return action;
    return nullptr;
}

void MainWindow::AddMesh(const QString &path)
{
    // A path already listed is left alone, which lets the constructor's replay and a signal name
    // the same mesh.
    if (MeshAction(path))
        return;
    m_noMeshAction->setVisible(false);
    QAction *action = m_meshMenu->addAction(QFileInfo(path).completeBaseName());
    action->setData(path);
    action->setToolTip(path);
    connect(action, &QAction::triggered, this, [this, path]() { AddSceneItem(path, false); });
}

void MainWindow::RemoveMesh(const QString &path)
{
    QAction *action = MeshAction(path);
    if (!action)
        return;
    // Deleted at once, which takes it out of the menu before the count below. The hidden
    // placeholder is counted too: with two meshes, removing one leaves 2 actions and the
    // placeholder hidden, removing the other leaves 1 and shows it.
    delete action;
    m_noMeshAction->setVisible(m_meshMenu->actions().size() == 1);
}

void MainWindow::AddSceneItem(const QString &path, bool merge)
{
    const QString name = QFileInfo(path).fileName();
    // Passing m_scene as parent appends the item and gives the list ownership. Paths are not
    // compared here, so loading one file twice gives two entries.
    auto *item = new QListWidgetItem(merge ? tr("%1 (merged)").arg(name) : name, m_scene);
    item->setToolTip(path);
    item->setData(Qt::UserRole, path);
    item->setData(Qt::UserRole + 1, merge);
    m_scene->setCurrentItem(item);
    m_canvas->SetCaption(name);
}

QString MainWindow::ChooseFile(const QString &title, const QString &filter)
{
    // Qt's own dialog on every platform, so the stand-in behaves the same everywhere.
    QString file =
        QFileDialog::getOpenFileName(this, title, m_lastFolder, filter, nullptr, QFileDialog::DontUseNativeDialog);
    // A cancelled dialog returns an empty name and keeps the folder. After a choice the next
    // dialog starts there, so the mesh dialog opens where the preview was found.
    if (!file.isEmpty())
        m_lastFolder = QFileInfo(file).absolutePath();
    return file;
}

void MainWindow::ChooseAndUpload(int kind)
{
    // The entry may have been chosen before the menu could follow a change.
    if (!IsUploadAvailable()) {
        RefreshUploadMenu();
        return;
    }
    const QString images = tr("Images (*.png *.jpg *.jpeg *.tif *.tiff);;All files (*)");
    QStringList files;
    if (kind == 2) {
        // A mesh needs two files, and cancelling either dialog abandons the upload before anything
        // reaches the plug-in.
        const QString preview = ChooseFile(tr("Upload Mesh: Preview Image"), images);
        if (preview.isEmpty())
            return;
        const QString mesh = ChooseFile(tr("Upload Mesh: Mesh File"), tr("Meshes (*.obj *.kvl);;All files (*)"));
        if (mesh.isEmpty())
            return;
        // The order matters to whoever reads the list: preview image first, mesh file second.
        files = QStringList{preview, mesh};
    } else {
        const QString image = ChooseFile(kind == 0 ? tr("Upload Stamp") : tr("Upload Stencil"), images);
        if (image.isEmpty())
            return;
        files = QStringList{image};
    }
    UploadFiles(files, kind);
}

void MainWindow::UploadFiles(const QStringList &files, int kind)
{
    // Looked up and checked again although ChooseAndUpload has done so: this method is public, and
    // the file dialogs run an event loop in which the plug-ins may have changed. Here a refusal is
    // shown as an error in the status line.
    WebBrowserPlugin *plugin = m_detached ? nullptr : CommunityPlugin();
    if (!plugin) {
        ShowStatus(2, tr("No community plug-in is loaded."));
        return;
    }
    if (!plugin->IsEnabled()) {
        ShowStatus(2, tr("The community window is not enabled."));
        return;
    }
    // The plug-in uploads from its window; open it the way the Window menu would.
    if (!plugin->Window() && !OpenWindowPlugin(plugin)) {
        ShowStatus(2, tr("The community window is not available."));
        return;
    }
    // Reached only with a window present, whether it existed already or was just opened; an
    // existing one is not raised.
    HostEvent(QStringLiteral("Upload"), {{QStringLiteral("plugin"), plugin->Name()},
                                         {QStringLiteral("kind"), kind},
                                         {QStringLiteral("files"), QJsonArray::fromStringList(files)}});
    plugin->Upload(files, kind);
}

void MainWindow::ShowPreferences()
{
    // exec() blocks until the dialog closes. The menus are refreshed however it was closed, since
    // edits take effect at once and not on acceptance.
    PreferencesDialog dialog(this);
    dialog.exec();
    // The answers of IsEnabled may follow the preferences.
    RefreshWindowMenu();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // The base class handles the event before closed() is emitted. File > Quit comes through here
    // too, as it calls close().
    QMainWindow::closeEvent(event);
    emit closed();
}

void MainWindow::DetachPlugins()
{
    // Set before the refresh, which then removes the plug-ins' entries, disables the uploads and
    // returns without asking a plug-in anything. Nothing sets it back. FindPlugin and
    // CommunityPlugin are static and cannot see this flag, so their callers must check it.
    m_detached = true;
    RefreshWindowMenu();
}

} // namespace kelvara::app
