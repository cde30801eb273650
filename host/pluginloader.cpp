#include "kelvara/pluginloader.h"

#include "kelvara/kernel.h"
#include "kelvara/plugin.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QLibrary>

namespace kelvara
{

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
    // The module's registration records were constructed while it loaded.
    QList<Plugin *> records;
    for (Plugin *record : Plugin::Registered())
        if (!before.contains(record))
            records.append(record);
    QString problem;
    if (records.isEmpty())
        problem = QStringLiteral("no registration record");
    for (const Plugin *record : qAsConst(records))
        if (!record->InitializerFunction())
            problem = QStringLiteral("registration record without initializer");
    if (!problem.isEmpty()) {
        m_errors.append(path + QLatin1String(": ") + problem);
        library->unload();
        delete library;
        return false;
    }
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
    // Deleted while their modules' code is still mapped; the kernel's guarded list forgets them.
    while (!m_owned.isEmpty())
        delete m_owned.takeLast().data();
    // Objects a module left for deferred deletion would otherwise run its code after it is gone.
    if (QCoreApplication::instance())
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    while (!m_libraries.isEmpty()) {
        QLibrary *library = m_libraries.takeLast();
        if (!library->unload())
            m_errors.append(library->errorString());
        delete library;
    }
}

QList<WindowPlugin *> PluginLoader::WindowPlugins() const
{
    return Kernel()->WindowPlugins();
}

} // namespace kelvara
