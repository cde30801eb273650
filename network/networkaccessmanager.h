#pragma once

#include <QNetworkAccessManager>

namespace Hivora {

// The one network access manager every request of the plug-in goes through.
class NetworkAccessManager : public QNetworkAccessManager
{
    Q_OBJECT
public:
    explicit NetworkAccessManager(QObject *parent = nullptr);
    ~NetworkAccessManager() override;

    // The shared manager, created on first use.
    static NetworkAccessManager *Instance();
    // Deletes the shared manager when it exists (the browser window's destructor).
    static void DestroyInstance();

    // Installs the proxy of the preferences.
    void ApplyProxySettings();
};

} // namespace Hivora
