#pragma once

#include <QHash>
#include <QNetworkCookie>
#include <QObject>
#include <QPointer>

class QWebEngineCookieStore;

namespace Hivora
{

class NetworkCookieJar;

// Keeps a WebEngine profile's cookie store in step with the plug-in's jar, which stays the
// store of record (its policies, exception lists and file): the jar's cookies are pushed into
// the store, and what the engine adds or removes goes back through the jar's rules. The accept
// policy and the exception lists are applied to the engine's cookies by its cookie filter.
class CookieBridge : public QObject
{
    Q_OBJECT
public:
    CookieBridge(QWebEngineCookieStore *store, NetworkCookieJar *jar, QObject *parent = nullptr);
    ~CookieBridge() override;

private slots:
    void PushJar();
    void ApplyPolicies();
    void CookieAdded(const QNetworkCookie &cookie);
    void CookieRemoved(const QNetworkCookie &cookie);

private:
    QWebEngineCookieStore *m_store;
    QPointer<NetworkCookieJar> m_jar;
    // What the store holds as far as the bridge knows, by identity (name, domain, path).
    QHash<QByteArray, QNetworkCookie> m_inStore;
};

} // namespace Hivora
