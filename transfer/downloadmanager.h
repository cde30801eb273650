#pragma once

#include "archivehasher.h"

#include "core/contentkind.h"

#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

class QWidget;

namespace Hivora
{

class TransferProgressDialog;

// Fetches community content into the Temp folder with a progress dialog, reports in the host's
// status line and installs each completed download into the host. One transfer runs at a
// time; transfers that arrive meanwhile wait in order and run one after another.
class DownloadManager : public QObject
{
    Q_OBJECT
public:
    // The parent widget parents the progress dialog and the overwrite question. The
    // process-wide manager has none: its progress dialog goes to the host's window when a
    // transfer starts, and the question over the community window.
    explicit DownloadManager(QWidget *parentWidget = nullptr);
    ~DownloadManager() override;

    // The process-wide manager, created on first use.
    static DownloadManager *Instance();
    // Deletes the process-wide manager when it exists (its owner, the plug-in object, at
    // shutdown); a running transfer is canceled and its partial file removed.
    static void DestroyInstance();

public slots:
    // Sends the request through the shared network access manager and downloads the answer.
    void Download(const QNetworkRequest &request);
    void Download(const QUrl &url);
    // Takes over a running reply whose content the browser cannot show.
    void UnsupportedContent(QNetworkReply *reply);

signals:
    // The registry of installed content changed (an installation or an update).
    void InstalledContentChanged();

private slots:
    void DownloadReadyRead();
    void Error(QNetworkReply::NetworkError code);
    void DownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void MetaDataChanged();
    void Finished();
    void Cancel();
    void StartNext();

private:
    struct Pending {
        QPointer<QNetworkReply> reply; // a reply handed over while another transfer ran
        QNetworkRequest request;       // or a request, sent when its turn comes
        bool isRequest;
    };

    QNetworkReply *Send(QNetworkRequest request) const;
    void Take(QNetworkReply *reply);
    void SetReply(QNetworkReply *reply);
    void ResetProgress();
    QString SaveFileName(const QUrl &url);
    // Installs the finished download into the host, or reports why it could not.
    void InstallContent();
    // The steps of an installation; each answers why it failed, or an empty text.
    // Registers the item; the same archive from the same address again installs nothing
    // new, a changed one replaces the old item.
    QString Install(const QString &savePath, const QString &temp, QString *item);
    static QString Unpack(const QString &savePath, const QString &temp, QString *contentFolder);
    static QString CopyIn(const QString &from, const QString &name, const QString &folder, const QString &stamp,
                          QString *target);
    static bool SameContent(const QString &a, const QString &b);
    static QString HandOver(ContentKind kind, const QString &type, const QString &content, const QString &thumbnail);
    // The kind's folder in Downloaded, made when missing.
    static QString KindFolder(ContentKind kind);
    static QString MakeFolder(const QString &path);
    QWidget *DialogParent() const;
    void Done();
    bool IsCurrent(QObject *sender) const;
    void RenderLabel();

    // What the registry keeps of the archive: its digest and size as written, the validators.
    ArchiveHasher m_archiveHash;
    qint64 m_archiveSize = 0;
    QString m_etag;
    QString m_lastModified;

    QElapsedTimer m_rateTimer;
    bool m_canceled = false;
    bool m_dataSeen = false;
    QNetworkReply *m_reply = nullptr;
    QPointer<QWidget> m_parentWidget;
    QFile m_saveFile;
    QUrl m_downloadUrl;
    QPointer<TransferProgressDialog> m_progressDialog;

    // From taking a transfer over (the overwrite question included) until it is closed.
    bool m_busy = false;
    QList<Pending> m_queue;
    QByteArray m_chunk;
    // The label follows the latest report at most every LabelInterval ms.
    QTimer m_labelTimer;
    bool m_labelPending = false;
    qint64 m_labelReceived = 0;
    qint64 m_labelTotal = 0;
    qint64 m_labelElapsed = 0;
};

} // namespace Hivora
