#pragma once

#include "downloadtransfer.h"
#include "resumepolicy.h"

#include "core/contentkind.h"

#include <QElapsedTimer>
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
    // How long a running transfer may go without moving before it counts as lost, and the
    // least it must move in that time (1 KiB by default).
    void SetStallTimeout(int milliseconds);
    void SetStallMinimum(qint64 bytes);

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
    void Cancel();
    void StartNext();
    // The label counts the transfers waiting.
    void QueueChanged();

private:
    struct Pending {
        QPointer<QNetworkReply> reply; // a reply handed over while another transfer ran
        QNetworkRequest request;       // or a request, sent when its turn comes
        bool isRequest;
    };

    void Take(QNetworkReply *reply);
    void TakeRequest(const QNetworkRequest &request);
    void Begin(DownloadTransfer *transfer);
    void TransferEnded(const TransferResult &result);
    void ResetProgress();
    void ShowProgress(qint64 bytesReceived, qint64 bytesTotal);
    QString SaveFileName(const QUrl &url);
    void InstallEnded(const InstallResult &result);
    QWidget *DialogParent() const;
    void Done();
    // Transfers in the queue that will still run.
    int Waiting() const;
    void RenderLabel();

    QPointer<QWidget> m_parentWidget;
    ResumePolicy m_resume;
    StallRule m_stall;
    std::unique_ptr<DownloadTransfer> m_transfer; // the one running, until installation
    QString m_savePath;                           // the name of the last one, for its texts
    QElapsedTimer m_rateTimer;
    QPointer<TransferProgressDialog> m_progressDialog;
    std::unique_ptr<Installer> m_installer;

    // From taking a transfer over (the overwrite question included) until it is closed.
    bool m_busy = false;
    QList<Pending> m_queue;
    // The bar and the label follow the latest report at most every ProgressInterval ms.
    QTimer m_labelTimer;
    bool m_labelPending = false;
    bool m_labelReported = false; // a progress report of this transfer came
    qint64 m_labelReceived = 0;
    qint64 m_labelTotal = 0;
    qint64 m_labelElapsed = 0;
};

} // namespace Hivora
