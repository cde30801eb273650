#pragma once

#include <QHash>
#include <QMainWindow>
#include <QPointer>
#include <QStringList>

class QAction;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QMenu;

namespace kelvara
{
class WindowPlugin;
class WebBrowserPlugin;
} // namespace kelvara

namespace kelvara::app
{

class CanvasWidget;

// The host's main window: menus for window plug-ins, creation and uploads, the tray of
// stamps and stencils, the scene, and the status line, all fed by the framework's kernel.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Rebuilds the Window menu from the registered window plug-ins, asking each IsEnabled;
    // the upload entries follow the community plug-in's answer.
    void RefreshWindowMenu();
    // The Window menu's entry of a plug-in (by Name), or null.
    QAction *WindowAction(const QString &pluginName) const;
    // What choosing a plug-in's Window entry does: CreateWindow and show it, or raise the
    // existing Window. Answers the window shown, or null.
    QWidget *OpenWindowPlugin(kelvara::WindowPlugin *plugin);
    // The registered window plug-in of that name, or null.
    static kelvara::WindowPlugin *FindPlugin(const QString &name);
    // The plug-in that trades content with the community, or null.
    static kelvara::WebBrowserPlugin *CommunityPlugin();

    // Puts the installed stamps, stencils and meshes that the plug-ins list into the tray
    // and the Create > Mesh menu.
    void ListInstalledContent();
    // Hands an upload to the community plug-in, opening its window first when needed.
    void UploadFiles(const QStringList &files, int kind);
    // Forgets the plug-ins before they are shut down: their entries go, nothing calls them.
    void DetachPlugins();

    QMenu *WindowMenu() const { return m_windowMenu; }
    QMenu *MeshMenu() const { return m_meshMenu; }
    QMenu *UploadMenu() const { return m_uploadMenu; }
    QListWidget *Tray() const { return m_tray; }
    QListWidget *Scene() const { return m_scene; }
    QLabel *StatusLabel() const { return m_status; }
    QAction *PreferencesAction() const { return m_preferencesAction; }

    // Item data of the tray's entries.
    enum TrayRole { KindRole = Qt::UserRole, PathRole, ThumbnailRole };

signals:
    // A window plug-in's window has been shown through OpenWindowPlugin.
    void windowOpened(kelvara::WindowPlugin *plugin, QWidget *window);
    // The user closed the main window: the host quits.
    void closed();

public slots:
    void ShowPreferences();
    void ShowStatus(int type, const QString &text);
    void AddTrayItem(const QString &kind, const QString &path, const QString &thumbnail, bool select = true);
    void SelectTrayItem(const QString &path);
    void SetTrayThumbnail(const QString &path, const QString &thumbnail);
    void RemoveTrayItem(const QString &path);
    void AddMesh(const QString &path);
    void RemoveMesh(const QString &path);
    void AddSceneItem(const QString &path, bool merge);
    // File > Upload to Community: asks for the files of a kind, then uploads them.
    void ChooseAndUpload(int kind);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void BuildMenus();
    // File > Upload to Community can be used: a community plug-in is there and enabled.
    bool IsUploadAvailable() const;
    void RefreshUploadMenu();
    void BuildDocks();
    QString ChooseFile(const QString &title, const QString &filter);
    QListWidgetItem *TrayItem(const QString &path) const;
    QAction *MeshAction(const QString &path) const;

    QMenu *m_windowMenu = nullptr;
    QMenu *m_meshMenu = nullptr;
    QMenu *m_uploadMenu = nullptr;
    QAction *m_preferencesAction = nullptr;
    QAction *m_noMeshAction = nullptr;
    QList<QAction *> m_pluginActions;
    QListWidget *m_tray = nullptr;
    QHash<QString, QListWidgetItem *> m_trayItems; // by path, as the kernel gave it
    QListWidget *m_scene = nullptr;
    QLabel *m_status = nullptr;
    CanvasWidget *m_canvas = nullptr;
    QString m_lastFolder;
    bool m_detached = false;
};

} // namespace kelvara::app
