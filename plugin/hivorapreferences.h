/*
 * Declares the node through which the plug-in's preferences are offered to the host and their
 * changes come back. The host enters by the two overrides, the plug-in reads plain values through
 * the getters, and tests reach the preference objects themselves. Each preference pairs with a
 * watch by which change events are told apart.
 */
#pragma once

#include <kelvara/node.h>
#include <kelvara/preferences.h>

#include <QString>

namespace Hivora
{

class HivoraPreferences : public kelvara::Node
{
public:
    HivoraPreferences();
    ~HivoraPreferences() override;

    void Initialize() override;
    void OnAttributeEvent(const kelvara::Attribute &attribute, int event) override;

    QString CommunityFolder() const;
    void SetCommunityFolder(const QString &folder);
    bool IsCommunityEnabled() const;
    // The number of the chosen type, to be compared with the ProxyType enumerators through int().
    int ProxyType() const;
    QString ProxyHost() const;
    unsigned int ProxyPort() const;
    bool ProxyRequiresAuthentication() const;
    QString ProxyUserName() const;
    QString ProxyPassword() const;

    // The preferences, for the host's tests and tools.
    kelvara::Preferences::String &CommunityFolderPreference() { return m_communityFolder; }
    // These accessors hand out references to the members, valid as long as this object lives.
    kelvara::Preferences::Bool &EnablePreference() { return m_enable; }
    kelvara::Preferences::Enum &ProxyTypePreference() { return m_proxyType; }
    kelvara::Preferences::String &ProxyHostPreference() { return m_proxyHost; }
    kelvara::Preferences::Integer &ProxyPortPreference() { return m_proxyPort; }
    kelvara::Preferences::Bool &ProxyAuthenticationPreference() { return m_proxyAuthentication; }
    kelvara::Preferences::String &ProxyUserNamePreference() { return m_proxyUserName; }
    kelvara::Preferences::String &ProxyPasswordPreference() { return m_proxyPassword; }
    kelvara::Preferences::Action &ClearCookiesPreference() { return m_clearCookies; }

private:
    // Greys the proxy preferences as the current values call for.
    void ApplyProxyGreying();
    // Greys out (read-only) or frees the proxy's host, port and authentication switch.
    void SetProxyFieldsConst(bool readOnly);
    // The same for the proxy's user name and password.
    void SetProxyCredentialsConst(bool readOnly);
    // True for the type, host, port, authentication switch, user name and password; the enabling
    // switch, the folder and the cookie action are not among them.
    bool IsProxyPreference(const kelvara::Attribute &attribute) const;

    // Declared before the preferences, so the watches are built first and destroyed last.
    kelvara::AttributeWatch m_communityFolderWatch;
    kelvara::AttributeWatch m_enableWatch;
    kelvara::AttributeWatch m_proxyTypeWatch;
    kelvara::AttributeWatch m_proxyHostWatch;
    kelvara::AttributeWatch m_proxyPortWatch;
    kelvara::AttributeWatch m_proxyAuthenticationWatch;
    kelvara::AttributeWatch m_proxyUserNameWatch;
    kelvara::AttributeWatch m_proxyPasswordWatch;
    kelvara::AttributeWatch m_clearCookiesWatch;

    kelvara::Preferences::String m_communityFolder;
    kelvara::Preferences::Bool m_enable;
    kelvara::Preferences::Enum m_proxyType;
    kelvara::Preferences::String m_proxyHost;
    kelvara::Preferences::Integer m_proxyPort;
    kelvara::Preferences::Bool m_proxyAuthentication;
    kelvara::Preferences::String m_proxyUserName;
    kelvara::Preferences::String m_proxyPassword;
    kelvara::Preferences::Action m_clearCookies;
};

} // namespace Hivora
