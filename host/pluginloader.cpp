#include "kelvara/pluginloader.h"

#include "kelvara/kernel.h"
#include "kelvara/plugin.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFileInfo>
#include <QHash>
#include <QLibrary>
#include <QPointer>
#include <QSet>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#else
#include <ctime>
#endif

namespace kelvara
{

namespace
{
// Accepted modules stay mapped until the process ends: Qt keeps what they registered for the
// rest of the process (meta-types with their stream operators, values in the settings store's
// cache) and calls into that code again, at the latest while the process exits. A module that is
// loaded again does not construct its records again, so they are remembered by file.
QHash<QString, QList<Plugin *>> &residentRecords()
{
    static QHash<QString, QList<Plugin *>> records;
    return records;
}

QSet<QString> &activeModules()
{
    static QSet<QString> modules;
    return modules;
}

QString moduleKey(const QLibrary &library)
{
    return QFileInfo(library.fileName()).canonicalFilePath();
}

// CPU time of the process, every thread, in milliseconds. The C library's clock() counts
// wall time on Windows.
double processCpuMs()
{
#ifdef Q_OS_WIN
    FILETIME creation, exit, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user))
        return 0;
    const auto ticks = [](const FILETIME &time) { return (quint64(time.dwHighDateTime) << 32) | time.dwLowDateTime; };
    return double(ticks(kernel) + ticks(user)) / 10000; // 100 ns units
#else
    return double(std::clock()) * 1000 / CLOCKS_PER_SEC;
#endif
}

class Stopwatch
{
public:
    Stopwatch() : m_cpuMs(processCpuMs()) { m_wall.start(); }
    double WallMs() const { return double(m_wall.nsecsElapsed()) / 1000000; }
    double CpuMs() const { return processCpuMs() - m_cpuMs; }

private:
    QElapsedTimer m_wall;
    double m_cpuMs;
};
} // namespace

class PluginLoader::Private
{
public:
    QList<QLibrary *> libraries;
    QList<QPointer<WindowPlugin>> initialized;
    QList<QPointer<WindowPlugin>> owned; // registered while one of our modules initialized
    QList<int> ownedBy;                  // for each of owned, its module's entry in timings
    QList<ModuleTiming> timings;
    QStringList errors;
};

PluginLoader::PluginLoader() : d(new Private) {}

PluginLoader::~PluginLoader()
{
    UnloadAll();
}

bool PluginLoader::Load(const QString &path)
{
    const Stopwatch watch;
    const QList<Plugin *> before = Plugin::Registered();
    auto *library = new QLibrary(path);
    // Instances of one file share their handle. Qt 5 counts each instance's load, but Qt 6's
    // unload() of any instance unmaps the file, even while another holds it: a refused module
    // is unmapped only when this load mapped it.
    const bool mappedBefore = library->isLoaded();
    if (!library->load()) {
        d->errors.append(library->errorString());
        delete library;
        return false;
    }
    const QString key = moduleKey(*library);
    const auto refuse = [&](const char *problem) {
        d->errors.append(path + QLatin1String(": ") + QLatin1String(problem));
        if (!mappedBefore)
            library->unload();
        delete library;
        return false;
    };
    if (activeModules().contains(key))
        return refuse("already loaded");

    // The module's registration records were constructed while it loaded, or on an earlier load.
    QList<Plugin *> records;
    for (Plugin *record : Plugin::Registered())
        if (!before.contains(record))
            records.append(record);
    if (records.isEmpty()) {
        for (Plugin *record : residentRecords().value(key))
            if (Plugin::Registered().contains(record))
                records.append(record);
    }
    if (records.isEmpty())
        return refuse("no registration record");
    for (const Plugin *record : qAsConst(records))
        if (!record->InitializerFunction())
            return refuse("registration record without initializer");
    residentRecords().insert(key, records);
    activeModules().insert(key);
    d->libraries.append(library);

    const QList<WindowPlugin *> known = Kernel()->WindowPlugins();
    for (const Plugin *record : qAsConst(records))
        record->InitializerFunction()();
    for (WindowPlugin *plugin : Kernel()->WindowPlugins()) {
        if (!known.contains(plugin)) {
            d->owned.append(plugin);
            d->ownedBy.append(d->timings.size());
        }
    }
    ModuleTiming timing;
    timing.path = path;
    timing.loadWallMs = watch.WallMs();
    timing.loadCpuMs = watch.CpuMs();
    d->timings.append(timing);
    return true;
}

int PluginLoader::LoadFolder(const QString &folder)
{
    int loaded = 0;
    const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files, QDir::Name);
    for (const QFileInfo &file : files) {
        if (QLibrary::isLibrary(file.fileName()) && Load(file.absoluteFilePath()))
            ++loaded;
    }
    return loaded;
}

void PluginLoader::InitializeAll()
{
    for (WindowPlugin *plugin : Kernel()->WindowPlugins()) {
        if (d->initialized.contains(plugin))
            continue;
        d->initialized.append(plugin);
        const Stopwatch watch;
        plugin->Initialize();
        const int owner = d->owned.indexOf(plugin);
        if (owner >= 0) {
            ModuleTiming &timing = d->timings[d->ownedBy.at(owner)];
            timing.initializeWallMs += watch.WallMs();
            timing.initializeCpuMs += watch.CpuMs();
        }
    }
}

void PluginLoader::ShutdownAll()
{
    while (!d->initialized.isEmpty()) {
        // A plug-in object may be gone already (a module that deleted its own).
        const QPointer<WindowPlugin> plugin = d->initialized.takeLast();
        if (plugin)
            plugin->Shutdown();
    }
}

void PluginLoader::UnloadAll()
{
    ShutdownAll();
    // Deleted while their modules are active; the kernel's guarded list forgets them.
    while (!d->owned.isEmpty())
        delete d->owned.takeLast().data();
    d->ownedBy.clear();
    d->timings.clear();
    // Objects a module left for deferred deletion would otherwise go after it was released.
    if (QCoreApplication::instance())
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Released without unmapping: see residentRecords().
    while (!d->libraries.isEmpty()) {
        QLibrary *library = d->libraries.takeLast();
        activeModules().remove(moduleKey(*library));
        delete library;
    }
}

QStringList PluginLoader::Errors() const
{
    return d->errors;
}

QList<ModuleTiming> PluginLoader::Timings() const
{
    return d->timings;
}

QList<WindowPlugin *> PluginLoader::WindowPlugins() const
{
    return Kernel()->WindowPlugins();
}

} // namespace kelvara
