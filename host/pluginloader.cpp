#include "kelvara/pluginloader.h"

#include "kelvara/kernel.h"
#include "kelvara/plugin.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QHash>
#include <QLibrary>
#include <QSet>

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
} // namespace

PluginLoader::PluginLoader() = default;

PluginLoader::~PluginLoader()
{
    UnloadAll();
}

bool PluginLoader::Load(const QString &path)
{
    const QList<Plugin *> before = Plugin::Registered();
    auto *library = new QLibrary(path);
    if (!library->load()) {
        m_errors.append(library->errorString());
        delete library;
        return false;
    }
    const QString key = moduleKey(*library);
    const auto refuse = [&](const char *problem) {
        m_errors.append(path + QLatin1String(": ") + QLatin1String(problem));
        library->unload(); // unmaps it unless it is in use already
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
    m_libraries.append(library);

    const QList<WindowPlugin *> known = Kernel()->WindowPlugins();
    for (const Plugin *record : qAsConst(records))
        record->InitializerFunction()();
    for (WindowPlugin *plugin : Kernel()->WindowPlugins())
        if (!known.contains(plugin))
            m_owned.append(plugin);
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
        if (m_initialized.contains(plugin))
            continue;
        m_initialized.append(plugin);
        plugin->Initialize();
    }
}

void PluginLoader::ShutdownAll()
{
    while (!m_initialized.isEmpty()) {
        // A plug-in object may be gone already (a module that deleted its own).
        const QPointer<WindowPlugin> plugin = m_initialized.takeLast();
        if (plugin)
            plugin->Shutdown();
    }
}

void PluginLoader::UnloadAll()
{
    ShutdownAll();
    // Deleted while their modules are active; the kernel's guarded list forgets them.
    while (!m_owned.isEmpty())
        delete m_owned.takeLast().data();
    // Objects a module left for deferred deletion would otherwise go after it was released.
    if (QCoreApplication::instance())
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Released without unmapping: see residentRecords().
    while (!m_libraries.isEmpty()) {
        QLibrary *library = m_libraries.takeLast();
        activeModules().remove(moduleKey(*library));
        delete library;
    }
}

QList<WindowPlugin *> PluginLoader::WindowPlugins() const
{
    return Kernel()->WindowPlugins();
}

} // namespace kelvara
