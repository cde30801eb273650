#pragma once

#include <QObject>
#include <QStringList>

namespace Hivora {

class UploadManager : public QObject
{
    Q_OBJECT
public:
    explicit UploadManager(QObject *parent = nullptr);
    ~UploadManager() override;

    // The process-wide manager, created on first use.
    static UploadManager *Instance();
    // Deletes the process-wide manager when it exists (the browser window's destructor).
    static void DestroyInstance();

    // Posts the image (and for a mesh, the archive second) to the site.
    void Upload(const QStringList &files, int kind);
};

} // namespace Hivora
