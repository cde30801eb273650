#pragma once

#include <QNetworkAccessManager>

class QAuthenticator;
class QNetworkProxy;
class QNetworkReply;

namespace Hivora
{

// The one network access manager every request of the plug-in goes through: it carries
// the proxy of the preferences, the persistent cookie jar, and answers site and proxy
// authentication challenges.
class NetworkAccessManager : public QNetworkAccessManager
{
    Q_OBJECT
public:
    explicit NetworkAccessManager(QObject *parent = nullptr);
    ~NetworkAccessManager() override;

    // The shared manager, created on first use (the plug-in object's initialisation) without
    // a parent, and with a new cookie jar.
    static NetworkAccessManager *Instance();
    // Deletes the shared manager when it exists (its owner, the plug-in object, at shutdown).
    static void DestroyInstance();

    // Installs the proxy of the preferences.
    void ApplyProxySettings();

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;

private slots:
    void AuthenticationRequired(QNetworkReply *reply, QAuthenticator *auth);
    void ProxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *auth);
};

} // namespace Hivora
