#pragma once

#include <QNetworkRequest>
#include <QObject>
#include <QUrl>

class QNetworkReply;

namespace Hivora {

class DownloadManager : public QObject
{
    Q_OBJECT
public:
    explicit DownloadManager(QObject *parent = nullptr);
    ~DownloadManager() override;

    // The process-wide manager, created on first use.
    static DownloadManager *Instance();
    // Deletes the process-wide manager when it exists (the browser window's destructor).
    static void DestroyInstance();

public slots:
    void Download(const QNetworkRequest &request);
    void Download(const QUrl &url);
    void UnsupportedContent(QNetworkReply *reply);
};

} // namespace Hivora
