#include "hivoraplugin.h"

#include "hivorapreferences.h"
#include "installedcontentplugin.h"
#include "transfersplugin.h"

#include "browser/hivorabrowser.h"
#include "browser/webview.h"
#include "core/community.h"
#include "core/constants.h"
#include "core/contentkind.h"
#include "core/status.h"
#include "library/updatechecker.h"
#include "network/networkaccessmanager.h"
#include "splash/hivorasplashscreen.h"
#include "transfer/downloadmanager.h"
#include "transfer/uploadmanager.h"

#include <kelvara/kernel.h>

#include <QCoreApplication>
#include <QDir>
#include <QUrl>

namespace Hivora
{

namespace
{
HivoraPlugin *s_plugin = nullptr;
HivoraPreferences *s_preferences = nullptr;
// A guarded pointer: the window may be deleted later by deleteLater, and Shutdown must
// then find nothing rather than a dangling window.
QPointer<HivoraBrowser> s_browser;

bool IsSeparator(QChar c)
{
    return c == QLatin1Char('/') || c == QDir::separator();
}

// The folder without the separators a user may type after it ("D:/Community/"), so that the
// sub-folders never get a doubled one; a file system root ("/", "C:/") stays as it is.
QString WithoutTrailingSeparators(QString folder)
{
    while (folder.size() > 1 && IsSeparator(folder.back()) && !(folder.size() == 3 && folder.at(1) == QLatin1Char(':')))
        folder.chop(1);
    return folder;
}

QString SubFolder(const QString &parent, const QString &name)
{
    if (!parent.isEmpty() && IsSeparator(parent.back()))
        return parent + name;
    return parent + QLatin1Char('/') + name;
}

QString SubFolder(const QString &parent, const char *name)
{
    return SubFolder(parent, QLatin1String(name));
}

// The transfers' dialogs go over the community window while it is open, else the host's.
void TellTransfersDialogParentChanged()
{
    if (DownloadManager *downloads = DownloadManager::Existing())
        downloads->DialogParentChanged();
    if (UploadManager *uploads = UploadManager::Existing())
        uploads->DialogParentChanged();
}
} // namespace

HivoraPlugin::HivoraPlugin()
    : kelvara::WebBrowserPlugin(QLatin1String(Constants::PluginName),
                                QCoreApplication::translate("Hivora::HivoraPlugin", Constants::PluginTitle))
{
    Environment::SetCurrent(this);
}

HivoraPlugin::~HivoraPlugin()
{
    // The host deletes the plug-in object just before it unloads the module: nothing whose
    // code lives in the module may outlive it, so a host that skipped Shutdown gets it now.
    Shutdown();
    if (s_plugin == this)
        s_plugin = nullptr;
}

HivoraPlugin *HivoraPlugin::Instance()
{
    if (!s_plugin)
        s_plugin = new HivoraPlugin;
    return s_plugin;
}

HivoraBrowser *HivoraPlugin::Browser()
{
    return s_browser.data();
}

HivoraPreferences *HivoraPlugin::Preferences()
{
    return s_preferences;
}

HivoraSplashScreen *HivoraPlugin::SplashScreen()
{
    return s_plugin ? s_plugin->m_splashScreen : nullptr;
}

void HivoraPlugin::ForgetBrowser(HivoraBrowser *browser)
{
    if (s_browser == browser) {
        s_browser = nullptr;
        // Still before the window deletes its children, the dialogs among them.
        TellTransfersDialogParentChanged();
    }
}

void HivoraPlugin::SetPreferences(HivoraPreferences *preferences)
{
    s_preferences = preferences;
}

QString HivoraPlugin::Directory(DirectoryKind kind)
{
    HivoraPreferences *preferences = Preferences();
    // Asked after Shutdown (a late cookie save, say): empty paths make the write fail. Every
    // kind is empty then, since "" + "/Cookies" would name a folder at the file system's root.
    if (!preferences)
        return QString();
    switch (kind) {
    case DirectoryKind::Root:
        if (preferences->CommunityFolder().isEmpty()) {
            const QDir dir(kelvara::Kernel()->DataDirectory() + QLatin1String(Constants::DefaultCommunityFolder));
            preferences->SetCommunityFolder(dir.absolutePath());
        }
        return WithoutTrailingSeparators(preferences->CommunityFolder());
    case DirectoryKind::Cookies:
        return SubFolder(Directory(DirectoryKind::Root), Constants::CookiesFolder);
    case DirectoryKind::Temp:
        return SubFolder(Directory(DirectoryKind::Root), Constants::TempFolder);
    case DirectoryKind::Downloaded:
        return SubFolder(Directory(DirectoryKind::Root), Constants::DownloadedFolder);
    case DirectoryKind::Stamps:
        return SubFolder(Directory(DirectoryKind::Downloaded), ContentKindFolder(ContentKind::Stamp));
    case DirectoryKind::Stencils:
        return SubFolder(Directory(DirectoryKind::Downloaded), ContentKindFolder(ContentKind::Stencil));
    case DirectoryKind::Meshes:
        return SubFolder(Directory(DirectoryKind::Downloaded), ContentKindFolder(ContentKind::Mesh));
    }
    return QString();
}

ProxySettings HivoraPlugin::Proxy() const
{
    ProxySettings proxy;
    const HivoraPreferences *preferences = Preferences();
    // Outside the preference node's lifetime there is nothing to read: no proxy.
    if (!preferences)
        return proxy;
    const int type = preferences->ProxyType();
    if (type != int(ProxyType::Socks5) && type != int(ProxyType::Http))
        return proxy;
    proxy.type = ProxyType(type);
    proxy.host = preferences->ProxyHost();
    proxy.port = preferences->ProxyPort();
    proxy.requiresAuthentication = preferences->ProxyRequiresAuthentication();
    proxy.userName = preferences->ProxyUserName();
    proxy.password = preferences->ProxyPassword();
    return proxy;
}

QWidget *HivoraPlugin::DialogParent() const
{
    if (s_browser)
        return s_browser.data();
    return m_hostWindow.data();
}

QWidget *HivoraPlugin::HostWindow() const
{
    return m_hostWindow.data();
}

void HivoraPlugin::Initialize()
{
    CreateServices();
    kelvara::Kernel()->AddView(Name(), Title(), false);
}

// The splash screen's check goes through the shared network access manager, so the manager
// comes first, and the splash screen goes first at the end.
void HivoraPlugin::CreateServices()
{
    NetworkAccessManager::Instance();
    // What a run that ended abruptly left must not meet this run's downloads.
    DownloadManager::Instance()->RemoveLeftovers();
    UploadManager::Instance();
    // The Installed Content window follows what installations do.
    connect(DownloadManager::Instance(), &DownloadManager::InstalledContentChanged, this, [this]() {
        if (m_installedContent)
            m_installedContent->Refresh();
    });
    m_splashScreen = new HivoraSplashScreen;
    m_splashScreen->CheckForUpdate();
    m_updates = new UpdateChecker(this);
    m_updates->CheckIfDue();
}

void HivoraPlugin::DeleteServices()
{
    delete m_updates;
    m_updates = nullptr;
    delete m_splashScreen;
    m_splashScreen = nullptr;
    // A running transfer is canceled, with its message, and its partial file removed.
    UploadManager::DestroyInstance();
    DownloadManager::DestroyInstance();
    // Flushes a pending cookie save, which needs the preference node still there.
    NetworkAccessManager::DestroyInstance();
}

void HivoraPlugin::Shutdown()
{
    if (s_browser)
        delete s_browser.data();
    s_browser = nullptr;
    DeleteServices();
    if (s_preferences) {
        delete s_preferences;
        s_preferences = nullptr;
    }
}

bool HivoraPlugin::IsEnabled()
{
    if (kelvara::Kernel()->IsBetaVersion() && !qEnvironmentVariableIsSet(Constants::EnableVariable))
        return false;
    if (!s_preferences)
        return false;
    return s_preferences->IsCommunityEnabled();
}

QWidget *HivoraPlugin::CreateWindow(QWidget *parent, const QString &title)
{
    if (s_browser)
        return nullptr;
    m_hostWindow = parent;
    auto *browser = new HivoraBrowser(parent, title);
    s_browser = browser;
    connect(browser, SIGNAL(finished(int)), this, SLOT(Finished(int)));
    connect(browser, &HivoraBrowser::Destroyed, this, &HivoraPlugin::ForgetBrowser);
    TellTransfersDialogParentChanged();
    return browser;
}

QWidget *HivoraPlugin::Window()
{
    return s_browser.data();
}

void HivoraPlugin::OpenPage(int page)
{
    if (s_browser)
        s_browser->View()->LoadWithUserAgent(QUrl(Community::PageUrl(page)));
}

void HivoraPlugin::Upload(const QStringList &files, int kind)
{
    if (!s_browser) {
        ReportStatus(StatusType::Error, tr("Upload canceled: the Kelvara Community window is not open."));
        return;
    }
    s_browser->UploadFiles(files, kind);
}

void HivoraPlugin::ListContent(int kind, QList<QFileInfo> &files, const QString &nameFilter)
{
    const ContentKind content = ContentKindFromHostIndex(kind);
    if (content == ContentKind::Unknown)
        return;
    const QDir folder(Directory(ContentKindDirectory(content)));
    // The name filter is the host's for meshes only.
    if (content == ContentKind::Mesh)
        files += folder.entryInfoList(QStringList(nameFilter), QDir::Files, QDir::NoSort);
    else
        files += folder.entryInfoList(QDir::Files, QDir::NoSort);
}

void HivoraPlugin::SetInstalledContent(InstalledContentPlugin *plugin)
{
    m_installedContent = plugin;
}

void HivoraPlugin::OpenAddress(const QUrl &url)
{
    if (!s_browser) {
        QWidget *window = CreateWindow(m_hostWindow.data(), Title());
        if (!window)
            return;
        window->show();
    }
    s_browser->raise();
    s_browser->View()->LoadWithUserAgent(url);
}

void HivoraPlugin::Finished(int)
{
    if (s_browser)
        s_browser->deleteLater();
}

void InitializePlugin()
{
    kelvara::Plugin::SetVersion(QLatin1String(Constants::PluginTitle), QLatin1String(Constants::PluginVersion));
    HivoraPlugin *plugin = HivoraPlugin::Instance();
    kelvara::Kernel()->RegisterWindowPlugin(plugin);
    HivoraPlugin::SetPreferences(new HivoraPreferences);
    auto *installed = new InstalledContentPlugin;
    kelvara::Kernel()->RegisterWindowPlugin(installed);
    plugin->SetInstalledContent(installed);
    kelvara::Kernel()->RegisterWindowPlugin(new TransfersPlugin);
}

} // namespace Hivora
