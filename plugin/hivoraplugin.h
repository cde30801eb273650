#pragma once

#include <kelvara/plugin.h>

#include <QFileInfo>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

class QWidget;

namespace Hivora
{

class HivoraBrowser;
class HivoraPreferences;
class HivoraSplashScreen;

// The folders of the community data area.
enum class DirectoryKind { Root, Cookies, Temp, Downloaded, Stamps, Stencils, Meshes };

class HivoraPlugin : public kelvara::WebBrowserPlugin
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

    // Forms the path of a community folder; creates nothing.
    QString Directory(DirectoryKind kind) const;

    void Initialize() override;
    void Shutdown() override;
    bool IsEnabled() override;
    QWidget *CreateWindow(QWidget *parent, const QString &title) override;
    QWidget *Window() override;
    void OpenPage(int page) override;
    void Upload(const QStringList &files, int kind) override;
    void ListContent(int kind, QList<QFileInfo> &files, const QString &nameFilter) override;

private slots:
    void Finished(int result);

private:
    HivoraSplashScreen *m_splashScreen = nullptr;
};

// The initializer the registration record hands to the host.
void InitializePlugin();

} // namespace Hivora
