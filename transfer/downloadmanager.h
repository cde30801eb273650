#pragma once

#include "archivehasher.h"
#include "resumepolicy.h"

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

#include <memory>

class QWidget;

namespace Hivora
{

class Installer;
struct InstallResult;
class TransferProgressDialog;

// Fetches community content into the Temp folder with a progress dialog, reports in the host's
// status line and installs each completed download into the host. One transfer runs at a
// time; transfers that arrive meanwhile wait in order and run one after another.
//
// A transfer is written as "<name>.part" and only takes its name once it is complete and,
// when the server states a digest, verified. A connection lost (or silent for the stall
// time-out) after data came is asked for again, from where it stopped when the server
// allows ranges and named the version, else from the start; installation copies under
// temporary names and renames into place, so a process killed at any moment leaves no file
// half-written under a name the host lists.
class DownloadManager : public QObject
{
    Q_OBJECT
public:
    // The parent widget parents the progress dialog and the overwrite question. The
    // process-wide manager has none: both go over the environment's dialog parent, the
    // community window while it is open, else the host's window.
    explicit DownloadManager(QWidget *parentWidget = nullptr);
    ~DownloadManager() override;

    // The process-wide manager, created on first use.
    static DownloadManager *Instance();
    // The process-wide manager when it exists, never creating it.
    static DownloadManager *Existing();
    // Deletes the process-wide manager when it exists (its owner, the plug-in object, at
    // shutdown); a running transfer is canceled and its partial file removed.
    static void DestroyInstance();

    // Removes what a run that ended abruptly left: the Temp folder's content and installation
    // copies that never took their name. Only while no transfer runs: at start, and when the
    // community folder changes.
    void RemoveLeftovers();

    // The waits before each further attempt after a lost connection, 1 s, 2 s and 4 s by
    // default; their number is the number of further attempts.
    void SetRetryDelays(const QList<int> &milliseconds);
    // How long a running transfer may go without a byte before it counts as lost.
    void SetStallTimeout(int milliseconds);

    // Whether a transfer, its installation or the removal of leftovers runs.
    bool IsBusy() const { return m_busy; }

public slots:
    // Sends the request through the shared network access manager and downloads the answer.
    void Download(const QNetworkRequest &request);
    void Download(const QUrl &url);
    // Takes over a running reply whose content the browser cannot show.
    void UnsupportedContent(QNetworkReply *reply);
    // The environment's dialog parent has changed (the community window opened, or is
    // about to go): the progress dialog moves over it, shown or hidden as it was.
    void DialogParentChanged();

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
    void Stalled();
    void Resume();
    // The label counts the transfers waiting.
    void QueueChanged();

private:
    struct Pending {
        QPointer<QNetworkReply> reply; // a reply handed over while another transfer ran
        QNetworkRequest request;       // or a request, sent when its turn comes
        bool isRequest;
    };

    QNetworkReply *Send(QNetworkRequest request) const;
    void Take(QNetworkReply *reply);
    void SetReply(QNetworkReply *reply);
    // Follows one attempt's reply, the first or one asking again.
    void Attach(QNetworkReply *reply);
    // Takes in the answer's status and headers once they are there; false when the transfer
    // ended on them.
    bool ReadHeaders();
    // The attempt's reply is done with (finished, stalled or failed): ask again, or end.
    void AttemptEnded(QNetworkReply *reply, QNetworkReply::NetworkError error, const QString &errorString);
    // Ends the transfer with an error message; the partial file goes.
    void Fail(const QString &message);
    void Detach();
    void EndTransfer();
    void RestartFile();
    QString WriteFailure() const;
    QString NoSpaceMessage(const QString &folder) const;
    void ResetProgress();
    void ShowProgress(qint64 bytesReceived, qint64 bytesTotal);
    QString SaveFileName(const QUrl &url);
    void InstallEnded(const InstallResult &result);
    QWidget *DialogParent() const;
    void Done();
    bool IsCurrent(QObject *sender) const;
    // Transfers in the queue that will still run.
    int Waiting() const;
    void RenderLabel();

    // What the registry keeps of the archive: its digest and size as written, the validators.
    std::shared_ptr<ArchiveHasher> m_archiveHash;
    qint64 m_archiveSize = 0;
    QString m_etag;
    QString m_lastModified;

    QElapsedTimer m_rateTimer;
    bool m_canceled = false;
    bool m_dataSeen = false;
    QNetworkReply *m_reply = nullptr;
    bool m_ownsReply = false; // sent to ask again, not handed over
    QPointer<QWidget> m_parentWidget;
    QFile m_saveFile;          // the part file being written
    QString m_savePath;        // the name it takes when complete
    QUrl m_downloadUrl;        // where the transfer began, its source in the registry
    QNetworkRequest m_request; // asks again, at the address the first answer came from

    // What the answers said, for asking again and for verification.
    bool m_headersRead = false;
    bool m_acceptsRanges = false;
    QByteArray m_validator;
    qint64 m_expectedSize = -1;
    QByteArray m_statedSha256;
    bool m_rangeAsked = false;
    qint64 m_attemptOffset = 0; // where the current answer's body starts in the file
    bool m_stalled = false;
    int m_attempt = 0;
    ResumePolicy m_resume;
    QTimer m_retryTimer;
    QTimer m_stallTimer;
    QPointer<TransferProgressDialog> m_progressDialog;
    std::unique_ptr<Installer> m_installer;

    // From taking a transfer over (the overwrite question included) until it is closed.
    bool m_busy = false;
    QList<Pending> m_queue;
    // The label follows the latest report at most every LabelInterval ms.
    QTimer m_labelTimer;
    bool m_labelPending = false;
    bool m_labelReported = false; // a progress report of this transfer came
    qint64 m_labelReceived = 0;
    qint64 m_labelTotal = 0;
    qint64 m_labelElapsed = 0;
};

} // namespace Hivora
