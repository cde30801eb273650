#pragma once

#include "kelvara_export.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

namespace kelvara
{

class WindowPlugin;

// What loading and starting one module took: wall-clock time and the CPU time of the whole
// process (every thread), in milliseconds.
struct ModuleTiming {
    QString path;
    double loadWallMs = 0; // the library's load and its registration records' initializers
    double loadCpuMs = 0;
    double initializeWallMs = 0; // Initialize of the window plug-ins those registered
    double initializeCpuMs = 0;
};

// Loads plug-in modules, runs their initializers and Initialize, and at the end Shutdown and unload.
class KELVARA_EXPORT PluginLoader
{
public:
    PluginLoader();
    ~PluginLoader(); // shuts down and unloads what is still loaded
    PluginLoader(const PluginLoader &) = delete;
    PluginLoader &operator=(const PluginLoader &) = delete;

    // Loads one module and runs the initializer of each registration record it constructed.
    // A module that constructs no record, or a record without initializer, is unloaded again
    // and answers false; so does a module that is loaded already.
    bool Load(const QString &path);
    // Loads every module in a folder; answers how many loaded.
    int LoadFolder(const QString &folder);
    // Calls Initialize on every window plug-in registered since the last call.
    void InitializeAll();
    // Calls Shutdown on every initialized window plug-in, newest first.
    void ShutdownAll();
    // Shuts down (when not done), deletes the window plug-ins the modules registered (the host
    // owns them, their code lives in the modules) and releases every module. Its code stays
    // mapped until the process ends, since Qt keeps what it registered; loading it again runs
    // its initializers again.
    void UnloadAll();

    QList<WindowPlugin *> WindowPlugins() const;
    QStringList Errors() const;
    // One entry per module loaded since the last UnloadAll, in load order.
    QList<ModuleTiming> Timings() const;

private:
    class Private;
    std::unique_ptr<Private> const d;
};

} // namespace kelvara
