#include "networkaccessmanager.h"

namespace Hivora {

namespace {
NetworkAccessManager *s_instance = nullptr;
}

NetworkAccessManager::NetworkAccessManager(QObject *parent) : QNetworkAccessManager(parent) {}

NetworkAccessManager::~NetworkAccessManager()
{
    if (s_instance == this)
        s_instance = nullptr;
}

NetworkAccessManager *NetworkAccessManager::Instance()
{
    if (!s_instance)
        s_instance = new NetworkAccessManager;
    return s_instance;
}

void NetworkAccessManager::DestroyInstance()
{
    delete s_instance;
    s_instance = nullptr;
}

void NetworkAccessManager::ApplyProxySettings() {}

} // namespace Hivora
