/*
 * Gives the host its transfers window, one at a time, built over the shared download manager.
 * CreateWindow makes it, Window hands out the open one, and Finished or Shutdown ends it.
 */
#include "transfersplugin.h"

#include "hivoraplugin.h"

#include "transfer/downloadmanager.h"
#include "transfer/transferswindow.h"

#include <QCoreApplication>

namespace Hivora
{

namespace
{
const char TransfersName[] = "HivoraTransfers";
const char TransfersTitle[] = "Transfers";
} // namespace

TransfersPlugin::TransfersPlugin()
    : kelvara::WindowPlugin(QLatin1String(TransfersName),
                            QCoreApplication::translate("Hivora::TransfersPlugin", TransfersTitle))
{
}

TransfersPlugin::~TransfersPlugin()
{
    Shutdown();
}

void TransfersPlugin::Shutdown()
{
    delete m_window.data();
}

bool TransfersPlugin::IsEnabled()
{
    return HivoraPlugin::Instance()->IsEnabled();
}

QWidget *TransfersPlugin::CreateWindow(QWidget *parent, const QString &title)
{
    // The QPointer clears itself when the window is destroyed, so null here means that one is
    // still open.
    if (m_window)
        return nullptr;
    HivoraPlugin *plugin = HivoraPlugin::Instance();
    m_window = new TransfersWindow(DownloadManager::Instance(), parent);
    m_window->setWindowTitle(title);
    connect(m_window.data(), &TransfersWindow::OpenPageRequested, plugin, &HivoraPlugin::OpenAddress);
    connect(m_window.data(), SIGNAL(finished(int)), this, SLOT(Finished(int)));
    return m_window.data();
}

QWidget *TransfersPlugin::Window()
{
    return m_window.data();
}

void TransfersPlugin::Finished(int)
{
    // The window is still inside its own signal here, so its deletion waits for the event loop.
    if (m_window)
        m_window->deleteLater();
}

} // namespace Hivora
