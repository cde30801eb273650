#include "hivorapreferences.h"

#include "hivoraplugin.h"
#include "network/networkaccessmanager.h"
#include "splash/hivorasplashscreen.h"

#include <QCoreApplication>
#include <QDir>

namespace Hivora
{

namespace
{
QString tr(const char *text)
{
    return QCoreApplication::translate("Hivora::HivoraPreferences", text);
}

const char PathsGroup[] = "Paths";
const char CommunityGroup[] = "Kelvara Community";
} // namespace

HivoraPreferences::HivoraPreferences()
    : kelvara::Node(QString(), QString()), m_communityFolderWatch(this, QString()), m_enableWatch(this, QString()),
      m_proxyTypeWatch(this, QString()), m_proxyHostWatch(this, QString()), m_proxyPortWatch(this, QString()),
      m_proxyAuthenticationWatch(this, QString()), m_proxyUserNameWatch(this, QString()),
      m_proxyPasswordWatch(this, QString()),
      m_communityFolder(QStringLiteral("Kelvara Community"), QLatin1String(PathsGroup), tr("Kelvara Community"),
                        tr(PathsGroup), QString()),
      m_enable(QStringLiteral("Enable Kelvara Community"), QLatin1String(CommunityGroup),
               tr("Enable Kelvara Community"), tr(CommunityGroup), true),
      m_proxyType(QStringLiteral("Proxy server type"), QLatin1String(CommunityGroup), tr("Proxy server type"),
                  tr(CommunityGroup), 0),
      m_proxyHost(QStringLiteral("Proxy server host"), QLatin1String(CommunityGroup), tr("Proxy server host"),
                  tr(CommunityGroup), QString()),
      m_proxyPort(QStringLiteral("Proxy server port"), QLatin1String(CommunityGroup), tr("Proxy server port"),
                  tr(CommunityGroup), 0),
      m_proxyAuthentication(QStringLiteral("Server requires authentication"), QLatin1String(CommunityGroup),
                            tr("Server requires authentication"), tr(CommunityGroup), false),
      m_proxyUserName(QStringLiteral("Proxy server username"), QLatin1String(CommunityGroup),
                      tr("Proxy server username"), tr(CommunityGroup), QString()),
      m_proxyPassword(QStringLiteral("Proxy server password"), QLatin1String(CommunityGroup),
                      tr("Proxy server password"), tr(CommunityGroup), QString())
{
    Initialize();
}

HivoraPreferences::~HivoraPreferences()
{
    m_communityFolder.Attr().SetOwner(nullptr);
    m_enable.Attr().SetOwner(nullptr);
    m_proxyType.Attr().SetOwner(nullptr);
    m_proxyHost.Attr().SetOwner(nullptr);
    m_proxyPort.Attr().SetOwner(nullptr);
    m_proxyAuthentication.Attr().SetOwner(nullptr);
    m_proxyUserName.Attr().SetOwner(nullptr);
    m_proxyPassword.Attr().SetOwner(nullptr);
}

void HivoraPreferences::Initialize()
{
    m_communityFolderWatch.Connect(m_communityFolder.Attr());
    m_enableWatch.Connect(m_enable.Attr());
    m_proxyTypeWatch.Connect(m_proxyType.Attr());
    m_proxyHostWatch.Connect(m_proxyHost.Attr());
    m_proxyPortWatch.Connect(m_proxyPort.Attr());
    m_proxyAuthenticationWatch.Connect(m_proxyAuthentication.Attr());
    m_proxyUserNameWatch.Connect(m_proxyUserName.Attr());
    m_proxyPasswordWatch.Connect(m_proxyPassword.Attr());

    m_proxyType.Attr().AddItem(QStringLiteral("Off"));
    m_proxyType.Attr().AddItem(QStringLiteral("SOCKS5"));
    m_proxyType.Attr().AddItem(QStringLiteral("HTTP"));
}

void HivoraPreferences::OnAttributeEvent(const kelvara::Attribute &attribute, int event)
{
    if (event < 0 || event > 2)
        return;

    if (m_communityFolderWatch == attribute) {
        const QDir dir(CommunityFolder());
        if (!dir.exists())
            dir.mkdir(dir.absolutePath());
    } else if (m_enableWatch == attribute) {
        HivoraSplashScreen *splash = HivoraPlugin::SplashScreen();
        if (IsCommunityEnabled()) {
            const bool off = ProxyType() == 0;
            m_proxyType.Attr().SetConst(false);
            m_proxyHost.Attr().SetConst(off);
            m_proxyPort.Attr().SetConst(off);
            m_proxyAuthentication.Attr().SetConst(off);
            m_proxyUserName.Attr().SetConst(off);
            m_proxyPassword.Attr().SetConst(off);
            if (splash)
                splash->SetEnabled(true);
        } else {
            m_proxyType.Attr().SetConst(true);
            m_proxyHost.Attr().SetConst(true);
            m_proxyPort.Attr().SetConst(true);
            m_proxyAuthentication.Attr().SetConst(true);
            m_proxyUserName.Attr().SetConst(true);
            m_proxyPassword.Attr().SetConst(true);
            if (splash)
                splash->SetEnabled(false);
        }
    } else if (m_proxyTypeWatch == attribute) {
        if (ProxyType() == 0) {
            m_proxyHost.Attr().SetConst(true);
            m_proxyPort.Attr().SetConst(true);
            m_proxyAuthentication.Attr().SetConst(true);
            m_proxyUserName.Attr().SetConst(true);
            m_proxyPassword.Attr().SetConst(true);
        } else {
            const bool noAuth = !ProxyRequiresAuthentication();
            m_proxyHost.Attr().SetConst(false);
            m_proxyPort.Attr().SetConst(false);
            m_proxyAuthentication.Attr().SetConst(false);
            m_proxyUserName.Attr().SetConst(noAuth);
            m_proxyPassword.Attr().SetConst(noAuth);
        }
    } else if (m_proxyAuthenticationWatch == attribute) {
        const bool noAuth = !ProxyRequiresAuthentication();
        m_proxyUserName.Attr().SetConst(noAuth);
        m_proxyPassword.Attr().SetConst(noAuth);
    }

    const bool proxyPreference = m_proxyTypeWatch == attribute || m_proxyHostWatch == attribute ||
                                 m_proxyPortWatch == attribute || m_proxyAuthenticationWatch == attribute ||
                                 m_proxyUserNameWatch == attribute || m_proxyPasswordWatch == attribute;
    if (event == 0 && proxyPreference) {
        if (NetworkAccessManager *manager = NetworkAccessManager::Instance())
            manager->ApplyProxySettings();
    }
}

QString HivoraPreferences::CommunityFolder() const
{
    return m_communityFolder;
}

void HivoraPreferences::SetCommunityFolder(const QString &folder)
{
    m_communityFolder.Attr().SetValue(folder, false);
}

bool HivoraPreferences::IsCommunityEnabled() const
{
    return m_enable;
}

int HivoraPreferences::ProxyType() const
{
    return m_proxyType;
}

QString HivoraPreferences::ProxyHost() const
{
    return m_proxyHost;
}

unsigned int HivoraPreferences::ProxyPort() const
{
    return m_proxyPort;
}

bool HivoraPreferences::ProxyRequiresAuthentication() const
{
    return m_proxyAuthentication;
}

QString HivoraPreferences::ProxyUserName() const
{
    return m_proxyUserName;
}

QString HivoraPreferences::ProxyPassword() const
{
    return m_proxyPassword;
}

} // namespace Hivora
