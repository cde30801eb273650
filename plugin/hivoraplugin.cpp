#include "hivoraplugin.h"

#include "browser/hivorabrowser.h"
#include "browser/webview.h"
#include "community.h"
#include "constants.h"
#include "hivorapreferences.h"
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
    while (folder.size() > 1 && IsSeparator(folder.back()) &&
           !(folder.size() == 3 && folder.at(1) == QLatin1Char(':')))
        folder.chop(1);
    return folder;
}

QString SubFolder(const QString &parent, const char *name)
{
    if (!parent.isEmpty() && IsSeparator(parent.back()))
        return parent + QLatin1String(name);
    return parent + QLatin1Char('/') + QLatin1String(name);
}
} // namespace

HivoraPlugin::HivoraPlugin()
    : kelvara::WebBrowserPlugin(QLatin1String(Constants::PluginName),
                                QCoreApplication::translate("Hivora::HivoraPlugin", Constants::PluginTitle))
{
}

HivoraPlugin::~HivoraPlugin()
{
    // The host deletes the plug-in object just before it unloads the module: nothing whose
    // code lives in the module may outlive it, so whatever Shutdown and the browser window
    // left (the managers the splash screen brought up) goes now.
    Shutdown();
    UploadManager::DestroyInstance();
    DownloadManager::DestroyInstance();
    NetworkAccessManager::DestroyInstance();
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
    if (s_browser == browser)
        s_browser = nullptr;
}

void HivoraPlugin::SetPreferences(HivoraPreferences *preferences)
{
    s_preferences = preferences;
}

QString HivoraPlugin::Directory(DirectoryKind kind) const
{
    HivoraPreferences *preferences = Preferences();
    // Asked after Shutdown (a late cookie save, say): empty paths make the write fail. Every
    // kind is empty then, since "" + "/Cookies" would name a folder at the file system's root.
    if (!preferences)
        return QString();
    switch (kind) {
    case DirectoryKind::Root:
        if (preferences->CommunityFolder().isEmpty()) {
            const QDir dir(kelvara::Kernel()->DataDirectory() + QLatin1String("/../../KelvaraCommunity"));
            preferences->SetCommunityFolder(dir.absolutePath());
        }
        return WithoutTrailingSeparators(preferences->CommunityFolder());
    case DirectoryKind::Cookies:
        return SubFolder(Directory(DirectoryKind::Root), "Cookies");
    case DirectoryKind::Temp:
        return SubFolder(Directory(DirectoryKind::Root), "Temp");
    case DirectoryKind::Downloaded:
        return SubFolder(Directory(DirectoryKind::Root), "Downloaded");
    case DirectoryKind::Stamps:
        return SubFolder(Directory(DirectoryKind::Downloaded), "Stamps");
    case DirectoryKind::Stencils:
        return SubFolder(Directory(DirectoryKind::Downloaded), "Stencils");
    case DirectoryKind::Meshes:
        return SubFolder(Directory(DirectoryKind::Downloaded), "Meshes");
    }
    return QString();
}

void HivoraPlugin::Initialize()
{
    m_splashScreen = new HivoraSplashScreen;
    m_splashScreen->CheckForUpdate();
    kelvara::Kernel()->AddView(Name(), Title(), false);
}

void HivoraPlugin::Shutdown()
{
    if (s_browser)
        delete s_browser.data();
    s_browser = nullptr;
    if (m_splashScreen) {
        delete m_splashScreen;
        m_splashScreen = nullptr;
    }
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
    auto *browser = new HivoraBrowser(parent, title);
    s_browser = browser;
    connect(browser, SIGNAL(finished(int)), this, SLOT(Finished(int)));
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
    if (s_browser)
        s_browser->UploadFiles(files, kind);
}

void HivoraPlugin::ListContent(int kind, QList<QFileInfo> &files, const QString &nameFilter)
{
    switch (kind) {
    case 0:
        files += QDir(Directory(DirectoryKind::Stamps)).entryInfoList(QDir::Files, QDir::NoSort);
        break;
    case 1:
        files += QDir(Directory(DirectoryKind::Stencils)).entryInfoList(QDir::Files, QDir::NoSort);
        break;
    case 2:
        files +=
            QDir(Directory(DirectoryKind::Meshes)).entryInfoList(QStringList(nameFilter), QDir::Files, QDir::NoSort);
        break;
    default:
        break;
    }
}

void HivoraPlugin::Finished(int)
{
    if (s_browser)
        s_browser->deleteLater();
}

void InitializePlugin()
{
    kelvara::Plugin::SetVersion(QLatin1String(Constants::PluginTitle), QLatin1String(Constants::PluginVersion));
    kelvara::Kernel()->RegisterWindowPlugin(HivoraPlugin::Instance());
    HivoraPlugin::SetPreferences(new HivoraPreferences);
}

} // namespace Hivora
