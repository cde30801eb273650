#include "downloadmanager.h"

#include <QNetworkReply>

namespace Hivora {

namespace {
DownloadManager *s_instance = nullptr;
}

DownloadManager::DownloadManager(QObject *parent) : QObject(parent) {}

DownloadManager::~DownloadManager()
{
    if (s_instance == this)
        s_instance = nullptr;
}

DownloadManager *DownloadManager::Instance()
{
    if (!s_instance)
        s_instance = new DownloadManager;
    return s_instance;
}

void DownloadManager::DestroyInstance()
{
    delete s_instance;
    s_instance = nullptr;
}

void DownloadManager::Download(const QNetworkRequest &) {}

void DownloadManager::Download(const QUrl &url)
{
    Download(QNetworkRequest(url));
}

void DownloadManager::UnsupportedContent(QNetworkReply *) {}

} // namespace Hivora
