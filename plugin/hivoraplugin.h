#pragma once

#include "core/environment.h"

#include <kelvara/plugin.h>

#include <QFileInfo>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

class QWidget;

namespace Hivora
{

class HivoraBrowser;
class HivoraPreferences;
class HivoraSplashScreen;
class InstalledContentPlugin;
class UpdateChecker;

// The plug-in object. It owns the services (network access manager, download and upload
// managers, splash screen): it creates them in Initialize and deletes them, in reverse
// order, in Shutdown. The community window only uses them.
class HivoraPlugin : public kelvara::WebBrowserPlugin, public Environment
{
    Q_OBJECT
public:
    HivoraPlugin();
    ~HivoraPlugin() override;

    // Process-wide objects. Instance creates the plug-in object on first use.
    static HivoraPlugin *Instance();
    static HivoraBrowser *Browser();
    static HivoraPreferences *Preferences();
    static HivoraSplashScreen *SplashScreen();

    // The browser window's destructor clears its pointer through this.
    static void ForgetBrowser(HivoraBrowser *browser);
    // The initializer stores the preference node through this.
    static void SetPreferences(HivoraPreferences *preferences);

    // The path of a community folder. Creates no folder, but the first request writes the
    // default community folder into its empty preference.
    QString Directory(DirectoryKind kind) override;
    ProxySettings Proxy() const override;
    QWidget *DialogParent() const override;
    QWidget *HostWindow() const override;

    void Initialize() override;
    void Shutdown() override;
    bool IsEnabled() override;
    QWidget *CreateWindow(QWidget *parent, const QString &title) override;
    QWidget *Window() override;
    void OpenPage(int page) override;
    void Upload(const QStringList &files, int kind) override;
    void ListContent(int kind, QList<QFileInfo> &files, const QString &nameFilter) override;

    // The daily update check of installed content; null outside Initialize..Shutdown.
    UpdateChecker *Updates() const { return m_updates; }
    // The Installed Content window's plug-in object, registered beside this one.
    void SetInstalledContent(InstalledContentPlugin *plugin);

public slots:
    // Loads an address of the community site in the community window, opening the window
    // over the host's when it is not open.
    void OpenAddress(const QUrl &url);

private slots:
    void Finished(int result);

private:
    void CreateServices();
    void DeleteServices();

    HivoraSplashScreen *m_splashScreen = nullptr;
    UpdateChecker *m_updates = nullptr;
    QPointer<InstalledContentPlugin> m_installedContent;
    // The parent the host gave the community window.
    QPointer<QWidget> m_hostWindow;
};

// The initializer the registration record hands to the host.
void InitializePlugin();

} // namespace Hivora
