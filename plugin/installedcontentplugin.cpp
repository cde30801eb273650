/*
 * Gives the host a window of installed content: at most one exists at a time, it is built on
 * demand with the main plug-in's update object, and it is tracked by a pointer that clears itself
 * when the window is deleted.
 */
#include "installedcontentplugin.h"

#include "hivoraplugin.h"

#include "library/installedcontentwindow.h"

#include <QCoreApplication>

namespace Hivora
{

namespace
{
const char InstalledName[] = "HivoraInstalledContent";
const char InstalledTitle[] = "Installed Content";
} // namespace

InstalledContentPlugin::InstalledContentPlugin()
    : kelvara::WindowPlugin(QLatin1String(InstalledName),
                            QCoreApplication::translate("Hivora::InstalledContentPlugin", InstalledTitle))
{
}

InstalledContentPlugin::~InstalledContentPlugin()
{
    Shutdown();
}

void InstalledContentPlugin::Shutdown()
{
    // Deleting null does nothing, so the destructor's call after an earlier Shutdown() has no
    // effect.
    delete m_window.data();
}

bool InstalledContentPlugin::IsEnabled()
{
    return HivoraPlugin::Instance()->IsEnabled();
}

QWidget *InstalledContentPlugin::CreateWindow(QWidget *parent, const QString &title)
{
    if (m_window)
        return nullptr;
    HivoraPlugin *plugin = HivoraPlugin::Instance();
    m_window = new InstalledContentWindow(plugin->Updates(), parent);
    m_window->setWindowTitle(title);
    connect(m_window.data(), &InstalledContentWindow::OpenPageRequested, plugin, &HivoraPlugin::OpenAddress);
    connect(m_window.data(), SIGNAL(finished(int)), this, SLOT(Finished(int)));
    return m_window.data();
}

QWidget *InstalledContentPlugin::Window()
{
    return m_window.data();
}

void InstalledContentPlugin::Refresh()
{
    if (m_window)
        m_window->Refresh();
}

void InstalledContentPlugin::Finished(int)
{
    // The window is still emitting finished() here, so its deletion waits for the event loop.
    if (m_window)
        m_window->deleteLater();
}

} // namespace Hivora
