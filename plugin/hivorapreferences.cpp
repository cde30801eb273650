/*
 * Holds the plug-in's settings as host preferences and keeps their read-only state, and the
 * network code, in step with them. The constructor builds a watch and a preference for each
 * setting; Initialize() connects the pairs, fills the proxy types and sets the first greying.
 * After that a change arrives in OnAttributeEvent, which finds the preference by comparing
 * watches, carries out its effect and, for an edited proxy preference, has the network manager
 * apply the settings again. The getters read the preferences directly, so no second copy of a
 * value is kept here.
 */
#include "hivorapreferences.h"

#include "hivoraplugin.h"

#include "core/types.h"
#include "network/networkaccessmanager.h"
#include "network/networkcookiejar.h"
#include "splash/hivorasplashscreen.h"
#include "transfer/downloadmanager.h"

#include <QCoreApplication>
#include <QDir>

namespace Hivora
{

namespace
{
// Looks the text up under a fixed translation context, so translations must be filed under that
// very name; a text without a translation comes back unchanged.
QString tr(const char *text)
{
    return QCoreApplication::translate("Hivora::HivoraPreferences", text);
}

const char PathsGroup[] = "Paths";
const char CommunityGroup[] = "Kelvara Community";
} // namespace

// The initialisers follow the order of declaration in the header, watches first, so nothing can be
// connected until the body runs and every preference exists.
HivoraPreferences::HivoraPreferences()
    : kelvara::Node(QString(), QString()), m_communityFolderWatch(this, QString()), m_enableWatch(this, QString()),
      m_proxyTypeWatch(this, QString()), m_proxyHostWatch(this, QString()), m_proxyPortWatch(this, QString()),
      m_proxyAuthenticationWatch(this, QString()), m_proxyUserNameWatch(this, QString()),
      m_proxyPasswordWatch(this, QString()), m_clearCookiesWatch(this, QString()),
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
                      tr("Proxy server password"), tr(CommunityGroup), QString()),
      m_clearCookies(QStringLiteral("Clear cookies"), QLatin1String(CommunityGroup), tr("Clear cookies"),
                     tr(CommunityGroup),
                     tr("Remove all cookies of Kelvara Community? You will have to log in to the community "
                        "site again."))
{
    Initialize();
}

HivoraPreferences::~HivoraPreferences()
{
    // The destructor's body runs before the members and the Node base are destroyed, so each
    // attribute gives up its owner while both still exist. A preference added to the class needs
    // its line here too.
    m_communityFolder.Attr().SetOwner(nullptr);
    m_enable.Attr().SetOwner(nullptr);
    m_proxyType.Attr().SetOwner(nullptr);
    m_proxyHost.Attr().SetOwner(nullptr);
    m_proxyPort.Attr().SetOwner(nullptr);
    m_proxyAuthentication.Attr().SetOwner(nullptr);
    m_proxyUserName.Attr().SetOwner(nullptr);
    m_proxyPassword.Attr().SetOwner(nullptr);
    m_clearCookies.Attr().SetOwner(nullptr);
}

void HivoraPreferences::Initialize()
{
    // OnAttributeEvent tells the preferences apart by these watches, so each must be connected to
    // its own attribute.
    m_communityFolderWatch.Connect(m_communityFolder.Attr());
    m_enableWatch.Connect(m_enable.Attr());
    m_proxyTypeWatch.Connect(m_proxyType.Attr());
    m_proxyHostWatch.Connect(m_proxyHost.Attr());
    m_proxyPortWatch.Connect(m_proxyPort.Attr());
    m_proxyAuthenticationWatch.Connect(m_proxyAuthentication.Attr());
    m_proxyUserNameWatch.Connect(m_proxyUserName.Attr());
    m_proxyPasswordWatch.Connect(m_proxyPassword.Attr());
    m_clearCookiesWatch.Connect(m_clearCookies.Attr());

    // The order of the items must agree with the ProxyType values: the stored number is compared
    // with ProxyType::Off, and the default of 0 has to mean Off.
    m_proxyType.Attr().AddItem(QStringLiteral("Off"));
    m_proxyType.Attr().AddItem(QStringLiteral("SOCKS5"));
    m_proxyType.Attr().AddItem(QStringLiteral("HTTP"));

    // The values come from the settings store, and no event may follow before the preference
    // window first opens: it must find the greying in place.
    ApplyProxyGreying();
}

void HivoraPreferences::ApplyProxyGreying()
{
    // With the community enabled, the type HTTP and no authentication, the type, host, port and
    // authentication switch are free while the user name and password stay read-only.
    const bool enabled = IsCommunityEnabled();
    // Inside the class ProxyType() is the getter, but a name before :: is looked up among types
    // and namespaces alone, so ProxyType::Off still finds the enumerator.
    const bool off = !enabled || ProxyType() == int(ProxyType::Off);
    m_proxyType.Attr().SetConst(!enabled);
    SetProxyFieldsConst(off);
    SetProxyCredentialsConst(off || !ProxyRequiresAuthentication());
}

void HivoraPreferences::OnAttributeEvent(const kelvara::Attribute &attribute, int event)
{
    // Events outside the span from Edited to RestoredDefault are ignored; any enumerator between
    // these two passes as well.
    if (event < int(PreferenceEvent::Edited) || event > int(PreferenceEvent::RestoredDefault))
        return;

    if (m_clearCookiesWatch == attribute) {
        // Only the user's choice clears; an action has no default to restore.
        if (event == int(PreferenceEvent::Edited)) {
            if (auto *jar = qobject_cast<NetworkCookieJar *>(NetworkAccessManager::Instance()->cookieJar()))
                jar->clear();
        }
        return;
    }

    if (m_communityFolderWatch == attribute) {
        const QDir dir(CommunityFolder());
        // mkdir() makes one level, so the parent folder has to exist already.
        if (!dir.exists())
            dir.mkdir(dir.absolutePath());
        // The folder the host reports at start is the one a killed run may have left things in.
        if (DownloadManager *downloads = DownloadManager::Existing())
            downloads->RemoveLeftovers();
    } else if (m_enableWatch == attribute) {
        // Switching the community off locks the proxy type and, whatever the type, the host, port
        // and authentication switch; switching it on frees those three again just when a proxy
        // type is chosen.
        const bool enabled = IsCommunityEnabled();
        const bool off = !enabled || ProxyType() == int(ProxyType::Off);
        m_proxyType.Attr().SetConst(!enabled);
        SetProxyFieldsConst(off);
        SetProxyCredentialsConst(off);
        if (HivoraSplashScreen *splash = HivoraPlugin::SplashScreen())
            splash->SetEnabled(enabled);
    } else if (m_proxyTypeWatch == attribute) {
        // Choosing SOCKS5 or HTTP frees host and port at once, but the user name and password also
        // need the authentication switch.
        const bool off = ProxyType() == int(ProxyType::Off);
        SetProxyFieldsConst(off);
        SetProxyCredentialsConst(off || !ProxyRequiresAuthentication());
    } else if (m_proxyAuthenticationWatch == attribute) {
        SetProxyCredentialsConst(!ProxyRequiresAuthentication());
    }

    // The network manager is told after the greying is settled. The enabling switch is no proxy
    // preference and does not pass this test.
    if (event == int(PreferenceEvent::Edited) && IsProxyPreference(attribute)) {
        if (NetworkAccessManager *manager = NetworkAccessManager::Instance())
            manager->ApplyProxySettings();
    }
}

void HivoraPreferences::SetProxyFieldsConst(bool readOnly)
{
    m_proxyHost.Attr().SetConst(readOnly);
    m_proxyPort.Attr().SetConst(readOnly);
    m_proxyAuthentication.Attr().SetConst(readOnly);
}

void HivoraPreferences::SetProxyCredentialsConst(bool readOnly)
{
    m_proxyUserName.Attr().SetConst(readOnly);
    m_proxyPassword.Attr().SetConst(readOnly);
}

// Compares the attribute with the six proxy watches; a new proxy preference has to be added here,
// or its edits would not reach the network manager.
bool HivoraPreferences::IsProxyPreference(const kelvara::Attribute &attribute) const
{
    return m_proxyTypeWatch == attribute || m_proxyHostWatch == attribute || m_proxyPortWatch == attribute ||
           m_proxyAuthenticationWatch == attribute || m_proxyUserNameWatch == attribute ||
           m_proxyPasswordWatch == attribute;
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
