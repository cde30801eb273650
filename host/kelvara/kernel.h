#pragma once

#include "kelvara_export.h"

#include <QFileInfo>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace kelvara
{

class WindowPlugin;

// How the most recent archive operation ended.
enum class ArchiveError {
    None,
    // Any other failure; ArchiveErrorString() says what went wrong.
    Failed,
    // Extraction refused the archive as too large or damaged: its entries declare or unpack to
    // more than the framework's limits, or their data overlap or run past the archive's
    // directory (as zip bombs do). Nothing was written.
    LimitExceeded,
};

namespace Scene
{
// How a file enters the scene; plug-ins only ever merge.
class KELVARA_EXPORT LoadData
{
public:
    // Load settings that merge the file into the current scene (true) or replace it.
    static LoadData ByMerge(bool merge);
    LoadData(const LoadData &other);
    LoadData &operator=(const LoadData &other);
    ~LoadData();

    bool Merge() const;

private:
    explicit LoadData(bool merge);
    class Private;
    std::unique_ptr<Private> const d;
};
} // namespace Scene

// The host's tray of stamps and stencils. An item is known by its path.
class KELVARA_EXPORT TrayAccessor : public QObject
{
    Q_OBJECT
public:
    TrayAccessor();
    ~TrayAccessor() override;

    // --- Operations for plug-ins ---
    // Adds an item of the given kind ("Stamp", "Stencil") and selects it; an item of that path
    // already there is selected instead and takes the thumbnail unless it is empty.
    void AddAndSelectTrayItem(const QString &kind, const QString &path, const QString &thumbnail);
    // Removes the item of that path; false when there was none.
    Q_INVOKABLE bool RemoveTrayItem(const QString &path);

    // --- Host side ---
    // Adds an item without selecting it or logging, as for content installed earlier.
    void AddItem(const QString &kind, const QString &path, const QString &thumbnail);
    // The paths of the items, oldest first.
    QStringList Paths() const;
    // The kind and the thumbnail of the item of that path, or empty.
    QString Kind(const QString &path) const;
    QString Thumbnail(const QString &path) const;
    // Removes every item, without logging.
    void Clear();

signals:
    void itemAdded(const QString &kind, const QString &path, const QString &thumbnail);
    void itemSelected(const QString &path);
    void itemThumbnailChanged(const QString &path, const QString &thumbnail);
    void itemRemoved(const QString &path);

private:
    class Private;
    std::unique_ptr<Private> const d;
};

// The host's scene interface.
class KELVARA_EXPORT SceneInterface : public QObject
{
    Q_OBJECT
public:
    // Loads a file into the scene.
    void Load(const QString &path, const Scene::LoadData &data);

signals:
    void loaded(const QString &path, bool merge);
};

// The host kernel: what plug-ins call, plus the host-side set-up of the stand-in.
class KELVARA_EXPORT HostKernel : public QObject
{
    Q_OBJECT
public:
    HostKernel();
    ~HostKernel() override;

    // --- Operations for plug-ins ---
    // Registers a window plug-in; the host owns it from now on.
    void RegisterWindowPlugin(WindowPlugin *plugin);
    // Declares a view of a plug-in; the last argument is recorded and otherwise unused.
    void AddView(const QString &name, const QString &title, bool flag);
    // True when the running host is a beta build.
    bool IsBetaVersion() const;
    // The host's data folder (by default "Data" in the application's data location).
    QString DataDirectory() const;
    // A folder the host may always write to (by default the application's data location).
    QString SafeWritableDirectory() const;
    // The running host's version name, such as "4R8".
    QString KelvaraVersionName() const;
    // Shows a text in the status line: type 0 notice, 1 warning, 2 error.
    void SetStatus(int type, const QString &text);
    // Unpacks archive X.zip into target/X; refuses any entry that would leave that folder.
    bool ExtractArchiveFile(const QString &archive, const QString &target);
    // Writes a zip holding the given files under their file names.
    bool CreateArchiveFile(const QString &archive, const QStringList &files);
    // Why the most recent archive operation failed, naming the file; empty after a success.
    QString ArchiveErrorString() const;
    // What kind of failure the most recent archive operation ended in; None after a success.
    ArchiveError ArchiveErrorCode() const;
    // Adds a mesh file to the Create > Mesh menu unless it is there already.
    void AddToCreateMeshMenu(const QFileInfo &mesh);
    // Removes the mesh file of that path from the Create > Mesh menu; false when it was not there.
    Q_INVOKABLE bool RemoveFromCreateMeshMenu(const QString &path);
    // The tray of stamps and stencils.
    kelvara::TrayAccessor *TrayAccessor();
    // The scene interface.
    SceneInterface *Interface();

    // --- Host side ---
    void SetBetaVersion(bool beta);
    void SetDataDirectory(const QString &path);
    void SetSafeWritableDirectory(const QString &path);
    void SetVersionName(const QString &name);
    QList<WindowPlugin *> WindowPlugins() const;
    // Forgets registered plug-ins (they are not deleted: their modules own the code).
    void ClearWindowPlugins();
    // Adds a mesh to the Create > Mesh menu without logging, as for meshes installed earlier.
    void AddMesh(const QString &path);
    // The meshes of the Create > Mesh menu, oldest first.
    QStringList Meshes() const;
    // Empties the Create > Mesh menu, without logging.
    void ClearMeshes();

signals:
    void statusChanged(int type, const QString &text);
    void meshMenuAdded(const QString &path);
    void meshMenuRemoved(const QString &path);
    void viewAdded(const QString &name, const QString &title);
    void windowPluginRegistered(kelvara::WindowPlugin *plugin);

private:
    class Private;
    std::unique_ptr<Private> const d;
};

// The host's kernel object, created on first use.
KELVARA_EXPORT HostKernel *Kernel();

} // namespace kelvara
