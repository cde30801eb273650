#include "uploadmanager.h"

namespace Hivora {

namespace {
UploadManager *s_instance = nullptr;
}

UploadManager::UploadManager(QObject *parent) : QObject(parent) {}

UploadManager::~UploadManager()
{
    if (s_instance == this)
        s_instance = nullptr;
}

UploadManager *UploadManager::Instance()
{
    if (!s_instance)
        s_instance = new UploadManager;
    return s_instance;
}

void UploadManager::DestroyInstance()
{
    delete s_instance;
    s_instance = nullptr;
}

void UploadManager::Upload(const QStringList &, int) {}

} // namespace Hivora
