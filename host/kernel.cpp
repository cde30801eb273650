/*
 * Answers plug-ins' calls and tells the host application about them through signals. The
 * operations for plug-ins, apart from the two that hand out the tray and the scene, write a
 * HostLog line, while the host-side ones change or read the same state without one. Where a call
 * changes the tray, the mesh menu or the plug-in list, the change is made before its signal goes
 * out, so a slot that asks back sees the new state. The two archive operations share one error
 * text and code, which hold until the next archive operation, so a caller reads them before
 * starting another.
 */
#include "kelvara/kernel.h"

#include "archive_p.h"
#include "kelvara/hostlog.h"
#include "kelvara/plugin.h"
#include "kelvara/stallrecorder.h"
#include "ownedtext_p.h"

#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QPointer>
#include <QStandardPaths>

#include <cmath>
#include <map>

namespace kelvara
{

namespace Scene
{
class LoadData::Private
{
public:
    bool merge = false;
};

LoadData::LoadData(bool merge) : d(new Private)
{
    d->merge = merge;
}

// The unique_ptr member cannot be copied, so a copy allocates a Private of its own and no two
// objects share a flag.
LoadData::LoadData(const LoadData &other) : d(new Private(*other.d)) {}

// The pointer d is const, so assignment copies what it points to instead of replacing it.
LoadData &LoadData::operator=(const LoadData &other)
{
    *d = *other.d;
    return *this;
}

// Defaulted here rather than in the header because unique_ptr needs the complete Private to delete
// it.
LoadData::~LoadData() = default;

LoadData LoadData::ByMerge(bool merge)
{
    return LoadData(merge);
}

bool LoadData::Merge() const
{
    return d->merge;
}
} // namespace Scene

namespace
{
// A plug-in may spell a path it handed over differently when it comes back for it.
bool samePath(const QString &a, const QString &b)
{
    // Compares text only: "/a/./b/../c.obj" equals "/a/c.obj", but links are not resolved, a
    // relative path never equals its absolute form, and case counts.
    return QDir::cleanPath(a) == QDir::cleanPath(b);
}

// The wall time of a synchronous call, for the log: a benchmark tells the host's share of a
// plug-in's operation from it. Two decimals, as the host application's own events have.
double elapsedMs(const QElapsedTimer &clock)
{
    // Dividing nanoseconds by 1e4 gives hundredths of a millisecond to round: 12345678 ns becomes
    // 1234.57, then 1235, then 12.35 ms.
    return std::round(double(clock.nsecsElapsed()) / 1e4) / 100;
}

// Answers the first match or -1. It walks the list and cleans both paths at each step, which the
// mesh menu uses but the tray avoids with its hash.
int indexOfPath(const QStringList &paths, const QString &path)
{
    for (int i = 0; i < paths.size(); ++i)
        if (samePath(paths.at(i), path))
            return i;
    return -1;
}
} // namespace

// Two containers kept in step: items maps an ascending number to each item, and byPath maps the
// cleaned path to that number. Whatever adds or removes an item must change both, or find would
// miss an item or look up a number that is gone.
class TrayAccessor::Private
{
public:
    struct Item {
        QString kind;
        QString path;
        QString thumbnail;
    };
    using Items = std::map<quint64, Item>; // by the order they came

    explicit Private(TrayAccessor *tray) : q(tray) {}

    // A tray of thousands is filled at start, one item at a time: finding by path must not
    // walk the items.
    Items::iterator find(const QString &path)
    {
        const auto key = byPath.constFind(QDir::cleanPath(path));
        return key == byPath.constEnd() ? items.end() : items.find(key.value());
    }

    // Adds the item, or gives the one of that path a non-empty thumbnail; answers the path as
    // the tray knows it.
    QString put(const QString &kind, const QString &path, const QString &thumbnail)
    {
        // For a path already in the tray the kind argument is ignored, and the stored kind and
        // spelling of the path stay as first given.
        const auto it = find(path);
        if (it == items.end()) {
            // A local copy, so the signal's arguments and the returned path stay valid even if a
            // slot removes the item from the map.
            const Item item{OwnedText(kind), OwnedText(path), OwnedText(thumbnail)};
            // Uses next before the following line increments it, so both containers hold the same
            // number.
            byPath.insert(QDir::cleanPath(item.path), next);
            items.emplace(next++, item);
            emit q->itemAdded(item.kind, item.path, item.thumbnail);
            return item.path;
        }
        Item &known = it->second;
        // An empty thumbnail keeps the known one, and an equal one causes no change signal.
        if (!thumbnail.isEmpty() && thumbnail != known.thumbnail) {
            known.thumbnail = OwnedText(thumbnail);
            emit q->itemThumbnailChanged(known.path, known.thumbnail);
        }
        return known.path;
    }

    TrayAccessor *const q;
    Items items;
    QHash<QString, quint64> byPath; // the key in items, by the path cleaned
    // Not reset by Clear, so numbers keep rising and the map's order stays the order of arrival.
    quint64 next = 0;
};

TrayAccessor::TrayAccessor() : d(new Private(this)) {}

TrayAccessor::~TrayAccessor() = default;

void TrayAccessor::AddAndSelectTrayItem(const QString &kind, const QString &path, const QString &thumbnail)
{
    HostLog::Write(
        QStringLiteral("AddAndSelectTrayItem"),
        {{QStringLiteral("kind"), kind}, {QStringLiteral("path"), path}, {QStringLiteral("thumbnail"), thumbnail}});
    // For a new item itemAdded goes out inside put, before itemSelected. The selection carries the
    // stored spelling: with "/s/a.png" in the tray, adding "/s/./a.png" selects "/s/a.png".
    emit itemSelected(d->put(kind, path, thumbnail));
}

bool TrayAccessor::RemoveTrayItem(const QString &path)
{
    // Logged before the lookup, so a removal that finds nothing leaves a line too.
    HostLog::Write(QStringLiteral("RemoveTrayItem"), {{QStringLiteral("path"), path}});
    const auto it = d->find(path);
    if (it == d->items.end())
        return false;
    // Copied because erasing destroys the item, while the signal still needs its path in the
    // spelling itemAdded reported.
    const QString known = it->second.path;
    d->byPath.remove(QDir::cleanPath(known));
    d->items.erase(it);
    emit itemRemoved(known);
    return true;
}

void TrayAccessor::AddItem(const QString &kind, const QString &path, const QString &thumbnail)
{
    // Drops the path put answers, so nothing is selected; a known path may still get a new
    // thumbnail and its signal.
    d->put(kind, path, thumbnail);
}

QStringList TrayAccessor::Paths() const
{
    QStringList paths;
    paths.reserve(int(d->items.size()));
    // The map iterates by ascending number, which gives the oldest item first.
    for (const auto &item : d->items)
        paths.append(item.second.path);
    return paths;
}

QString TrayAccessor::Kind(const QString &path) const
{
    const auto it = d->find(path);
    return it == d->items.end() ? QString() : it->second.kind;
}

QString TrayAccessor::Thumbnail(const QString &path) const
{
    const auto it = d->find(path);
    return it == d->items.end() ? QString() : it->second.thumbnail;
}

void TrayAccessor::Clear()
{
    // The paths are taken before both containers are emptied: slots then find an empty tray, and
    // the loop does not depend on a container they may change.
    const QStringList paths = Paths();
    d->items.clear();
    d->byPath.clear();
    for (const QString &path : paths)
        emit itemRemoved(path);
}

void SceneInterface::Load(const QString &path, const Scene::LoadData &data)
{
    HostLog::Write(QStringLiteral("Load"), {{QStringLiteral("path"), path}, {QStringLiteral("merge"), data.Merge()}});
    // No file is opened here; the signal hands the path and the merge flag to whatever is
    // connected to it.
    emit loaded(OwnedText(path), data.Merge());
}

class HostKernel::Private
{
public:
    bool beta = false;
    QString dataDirectory;
    QString writableDirectory;
    QString versionName = QStringLiteral("4R8");
    // A QPointer turns null when its plug-in is destroyed, so an entry left in the list never
    // dangles.
    QList<QPointer<WindowPlugin>> plugins;
    // The class name is qualified because HostKernel has a method of the same name, which would
    // hide it in this scope.
    kelvara::TrayAccessor tray;
    SceneInterface scene;
    QString archiveError; // of the most recent archive operation
    ArchiveError archiveErrorCode = ArchiveError::None;
    QStringList meshes; // of the Create > Mesh menu, in the order they came
};

HostKernel::HostKernel() : d(new Private) {}

HostKernel::~HostKernel() = default;

void HostKernel::RegisterWindowPlugin(WindowPlugin *plugin)
{
    // A null plug-in is logged with empty texts and then ignored. For a real one, Name and Title
    // are called before it is in the list.
    HostLog::Write(QStringLiteral("RegisterWindowPlugin"),
                   {{QStringLiteral("name"), plugin ? plugin->Name() : QString()},
                    {QStringLiteral("title"), plugin ? plugin->Title() : QString()}});
    if (!plugin)
        return;
    d->plugins.append(plugin);
    emit windowPluginRegistered(plugin);
}

void HostKernel::AddView(const QString &name, const QString &title, bool flag)
{
    HostLog::Write(QStringLiteral("AddView"),
                   {{QStringLiteral("name"), name}, {QStringLiteral("title"), title}, {QStringLiteral("flag"), flag}});
    emit viewAdded(OwnedText(name), OwnedText(title));
}

bool HostKernel::IsBetaVersion() const
{
    HostLog::Write(QStringLiteral("IsBetaVersion"), {{QStringLiteral("result"), d->beta}});
    return d->beta;
}

// Until the host application says otherwise, folders in the user's data area: an empty answer
// would send a plug-in's relative steps to the file system's root.
QString HostKernel::DataDirectory() const
{
    // Worked out at each call while no folder is set: with a data location of "/u/app" the answer
    // is "/u/app/Data". The folder is neither created nor checked here.
    QString path = d->dataDirectory.isEmpty()
                       ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QLatin1String("/Data")
                       : d->dataDirectory;
    HostLog::Write(QStringLiteral("DataDirectory"), {{QStringLiteral("result"), path}});
    return path;
}

QString HostKernel::SafeWritableDirectory() const
{
    QString path = d->writableDirectory.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                                                  : d->writableDirectory;
    HostLog::Write(QStringLiteral("SafeWritableDirectory"), {{QStringLiteral("result"), path}});
    return path;
}

QString HostKernel::KelvaraVersionName() const
{
    HostLog::Write(QStringLiteral("KelvaraVersionName"), {{QStringLiteral("result"), d->versionName}});
    return d->versionName;
}

void HostKernel::SetStatus(int type, const QString &text)
{
    HostLog::Write(QStringLiteral("SetStatus"), {{QStringLiteral("type"), type}, {QStringLiteral("text"), text}});
    emit statusChanged(type, OwnedText(text));
}

bool HostKernel::ExtractArchiveFile(const QString &archive, const QString &target)
{
    // The host's own time, told apart from the plug-in's in the GUI thread's gaps.
    const StallRecorder::HostCall call;
    // Started after the HostCall mark and read before the log line is written, so the logged
    // milliseconds cover the extraction, while the mark lasts until the method returns.
    QElapsedTimer clock;
    clock.start();
    const bool result = Archive::Extract(archive, target, &d->archiveError, &d->archiveErrorCode);
    HostLog::Write(QStringLiteral("ExtractArchiveFile"), {{QStringLiteral("archive"), archive},
                                                          {QStringLiteral("target"), target},
                                                          {QStringLiteral("result"), result},
                                                          {QStringLiteral("milliseconds"), elapsedMs(clock)}});
    return result;
}

bool HostKernel::CreateArchiveFile(const QString &archive, const QStringList &files)
{
    QElapsedTimer clock;
    clock.start();
    const bool result = Archive::Create(archive, files, &d->archiveError);
    // Create reports only a text, so the code is derived from its result; LimitExceeded can come
    // from extraction alone.
    d->archiveErrorCode = result ? ArchiveError::None : ArchiveError::Failed;
    HostLog::Write(QStringLiteral("CreateArchiveFile"), {{QStringLiteral("archive"), archive},
                                                         {QStringLiteral("files"), QJsonArray::fromStringList(files)},
                                                         {QStringLiteral("result"), result},
                                                         {QStringLiteral("milliseconds"), elapsedMs(clock)}});
    return result;
}

QString HostKernel::ArchiveErrorString() const
{
    HostLog::Write(QStringLiteral("ArchiveErrorString"), {{QStringLiteral("result"), d->archiveError}});
    // Reading does not clear the text, so asking again gives the same answer until the next
    // archive operation.
    return d->archiveError;
}

ArchiveError HostKernel::ArchiveErrorCode() const
{
    // Logged as a number: None is 0, Failed 1, LimitExceeded 2. Reordering the enumerators would
    // change what the log lines mean.
    HostLog::Write(QStringLiteral("ArchiveErrorCode"), {{QStringLiteral("result"), int(d->archiveErrorCode)}});
    return d->archiveErrorCode;
}

void HostKernel::AddToCreateMeshMenu(const QFileInfo &mesh)
{
    // The path is passed on as the QFileInfo holds it, not made absolute. The call is logged even
    // when AddMesh then finds the mesh already there.
    HostLog::Write(QStringLiteral("AddToCreateMeshMenu"), {{QStringLiteral("path"), mesh.filePath()}});
    AddMesh(mesh.filePath());
}

bool HostKernel::RemoveFromCreateMeshMenu(const QString &path)
{
    HostLog::Write(QStringLiteral("RemoveFromCreateMeshMenu"), {{QStringLiteral("path"), path}});
    const int index = indexOfPath(d->meshes, path);
    if (index < 0)
        return false;
    // takeAt removes the entry before the signal is sent, and the signal carries the stored
    // spelling rather than the caller's.
    emit meshMenuRemoved(d->meshes.takeAt(index));
    return true;
}

TrayAccessor *HostKernel::TrayAccessor()
{
    // Points into the kernel's own data: it stays valid as long as the kernel, and the caller must
    // not delete it.
    return &d->tray;
}

SceneInterface *HostKernel::Interface()
{
    return &d->scene;
}

void HostKernel::SetBetaVersion(bool beta)
{
    d->beta = beta;
}

void HostKernel::SetDataDirectory(const QString &path)
{
    // Setting an empty path brings back the default that DataDirectory works out.
    d->dataDirectory = path;
}

void HostKernel::SetSafeWritableDirectory(const QString &path)
{
    d->writableDirectory = path;
}

void HostKernel::SetVersionName(const QString &name)
{
    d->versionName = name;
}

QList<WindowPlugin *> HostKernel::WindowPlugins() const
{
    QList<WindowPlugin *> out;
    // Skips plug-ins destroyed since they registered; their null entries stay in the list until
    // ClearWindowPlugins.
    for (const QPointer<WindowPlugin> &p : d->plugins)
        if (p)
            out.append(p);
    return out;
}

void HostKernel::ClearWindowPlugins()
{
    d->plugins.clear();
}

void HostKernel::AddMesh(const QString &path)
{
    // Another spelling of a known path counts as the same mesh, so the first spelling stays and no
    // signal is sent.
    if (indexOfPath(d->meshes, path) >= 0)
        return;
    const QString owned = OwnedText(path);
    d->meshes.append(owned);
    emit meshMenuAdded(owned);
}

QStringList HostKernel::Meshes() const
{
    return d->meshes;
}

void HostKernel::ClearMeshes()
{
    // Kept aside so the menu is already empty when slots hear of each removal.
    const QStringList meshes = d->meshes;
    d->meshes.clear();
    for (const QString &path : meshes)
        emit meshMenuRemoved(path);
}

HostKernel *Kernel()
{
    // Initialized once even if several threads call at the same time. As it is never deleted, code
    // that runs during process exit can still call it. The kernel belongs to the thread that makes
    // the first call, which matters for queued signals.
    static HostKernel *kernel = new HostKernel; // lives as long as the process, like the host
    return kernel;
}

} // namespace kelvara
