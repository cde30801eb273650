/*
 * Gives the host its installed-content window and keeps the number of waiting updates. That number
 * reaches SetUpdates by three ways: a count of the registry on the worker, the checker's Finished
 * signal, and the open window's own UpdatesCounted. SetUpdates stores it for Title and passes it
 * on as a signal. The window is held by a QPointer, which clears itself when the window is
 * destroyed; CreateWindow and Refresh use that to tell whether one is open.
 */
#include "installedcontentplugin.h"

#include "hivoraplugin.h"

#include "library/installedcontentwindow.h"
#include "library/updatechecker.h"
#include "transfer/contentregistry.h"
#include "transfer/fileworker.h"

#include <algorithm>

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

// After the community plug-in's Initialize, which makes the checker.
void InstalledContentPlugin::Initialize()
{
    SetUpdateChecker(HivoraPlugin::Instance()->Updates());
    CountUpdates();
}

void InstalledContentPlugin::Shutdown()
{
    // The worker first: no count arrives once the plug-in is going.
    m_worker.reset();
    // The QPointer is null after this, so a second call, as from the destructor, deletes nothing.
    delete m_window.data();
}

QString InstalledContentPlugin::Title()
{
    const QString title = kelvara::WindowPlugin::Title();
    return m_updates > 0 ? tr("%1 (%2)").arg(title).arg(m_updates) : title;
}

void InstalledContentPlugin::SetUpdateChecker(UpdateChecker *checker)
{
    // Without this a replaced checker would still set the count, and the same checker given twice
    // would be connected twice.
    if (m_checker)
        m_checker->disconnect(this);
    m_checker = checker;
    if (m_checker)
        connect(m_checker.data(), &UpdateChecker::Finished, this, &InstalledContentPlugin::SetUpdates);
}

void InstalledContentPlugin::SetUpdates(int updates)
{
    m_updates = updates;
    emit UpdatesCounted(updates);
}

void InstalledContentPlugin::CountUpdates()
{
    if (!m_worker)
        m_worker.reset(new FileWorker);
    const QString path = ContentRegistry::DefaultPath();
    m_worker->Run<int>(
        this,
        [path]() {
            // No registry path counts as no updates, and the title then shows no number.
            if (path.isEmpty())
                return 0;
            ContentRegistry registry(path);
            registry.Load();
            const QList<InstalledItem> &items = registry.Items();
            return int(std::count_if(items.cbegin(), items.cend(),
                                     [](const InstalledItem &item) { return item.updateAvailable; }));
        },
        [this](int updates) { SetUpdates(updates); });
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
    // The count is the menu entry's: the window shows the rows themselves, and keeps the one
    // title that scripts and the user find it by.
    m_window->setWindowTitle(title == Title() ? kelvara::WindowPlugin::Title() : title);
    connect(m_window.data(), &InstalledContentWindow::UpdatesCounted, this, &InstalledContentPlugin::SetUpdates);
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
    // With no window open the registry is counted instead, so the title's number still follows an
    // installation.
    if (m_window)
        m_window->Refresh();
    else
        CountUpdates();
}

void InstalledContentPlugin::Finished(int)
{
    // The signal comes from the window itself, whose code is still running, so it is destroyed
    // later from the event loop.
    if (m_window)
        m_window->deleteLater();
}

} // namespace Hivora
