#include "kelvara/pluginloader.h"

#include "kelvara/kernel.h"
#include "kelvara/plugin.h"

#include <QDir>
#include <QLibrary>

namespace kelvara {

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
    m_libraries.append(library);
    // The module's registration records were constructed while it loaded.
    for (Plugin *record : Plugin::Registered()) {
        if (before.contains(record))
            continue;
        if (Plugin::Initializer init = record->InitializerFunction())
            init();
    }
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
    while (!m_initialized.isEmpty())
        m_initialized.takeLast()->Shutdown();
}

void PluginLoader::UnloadAll()
{
    ShutdownAll();
    // The host holds the plug-in objects but their code lives in the modules: forget them first.
    Kernel()->ClearWindowPlugins();
    while (!m_libraries.isEmpty()) {
        QLibrary *library = m_libraries.takeLast();
        library->unload();
        delete library;
    }
}

QList<WindowPlugin *> PluginLoader::WindowPlugins() const
{
    return Kernel()->WindowPlugins();
}

} // namespace kelvara
