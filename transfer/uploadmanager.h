#pragma once

#include "transferprogressdialog.h"

#include "network/ratewatchdog.h"

#include <QElapsedTimer>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <QList>
#include <QUrl>

#include <memory>

class QTemporaryDir;
class QWidget;

namespace Hivora
{

// Sends the user's image, or a mesh archive with its preview image, to the community site
// as one multipart/form-data POST, with a progress dialog, the outcome in the host's status
// line and the address the site answers handed on (AnswerReceived), for the community window
// to open. The body is streamed from the files (UploadBody), never held in memory, by the
// shared manager's background twin, so that it keeps moving while the host keeps the GUI
// thread busy; the dialog and the outcome stay on the GUI thread. A transfer that moves less
// than the stall minimum either way in a stall time-out is ended as failed, and so is one
// whose answer grows beyond what an address needs (MaxAnswerSize).
class UploadManager : public QObject
{
    Q_OBJECT
public:
    // The progress dialog's parent. The process-wide manager has none: its dialog goes over
    // the environment's dialog parent, the community window while it is open, else the host's.
    explicit UploadManager(QWidget *parentWidget = nullptr);
    ~UploadManager() override;

    // The process-wide manager, created on first use.
    static UploadManager *Instance();
    // The process-wide manager when it exists, never creating it.
    static UploadManager *Existing();
    // Deletes the process-wide manager when it exists (its owner, the plug-in object, at
    // shutdown); a running upload is canceled.
    static void DestroyInstance();

    // Posts the image (and for a mesh, the archive second) to the site. Nothing is sent, and
    // the status line says why, when the list is empty or a file cannot be opened.
    void Upload(const QStringList &files, int kind);
    // The same, and `scratch` (the folder holding a temporary archive) is removed with its
    // contents once the upload has finished, failed or been canceled, or at once when
    // nothing could be sent.
    void Upload(const QStringList &files, int kind, std::unique_ptr<QTemporaryDir> scratch);

    // Follows a reply that has just been posted (of this thread or another): progress,
    // outcome, answer.
    void SetReply(QNetworkReply *reply);
    // Title, busy state.
    void ResetProgress();

    TransferProgressDialog *ProgressDialog() const { return m_progress; }
    // How long a transfer must run before its dialog appears (Qt's default: 4 s).
    void SetMinimumDuration(int milliseconds);
    // The window in which a running transfer must send or receive at least the stall minimum
    // (1 KiB unless set) before it is ended as stalled (60 s).
    void SetStallTimeout(int milliseconds);
    void SetStallMinimumBytes(qint64 bytes);

    // The word of an upload kind in the request address: stamp, stencil, mesh, or empty.
    static QString KindWord(int kind);
    static const char Boundary[];
    // The most of an answer that is read; the site answers with an address.
    static const qint64 MaxAnswerSize = qint64(64) * 1024;

public slots:
    // The environment's dialog parent has changed (the community window opened, or is
    // about to go): the progress dialog moves over it, shown or hidden as it was.
    void DialogParentChanged();

signals:
    // The address the site answered a completed upload with.
    void AnswerReceived(const QUrl &address);

private slots:
    void Error(QNetworkReply::NetworkError code);
    void UploadProgress(qint64 bytesSent, qint64 bytesTotal);
    void AnswerProgress(qint64 bytesReceived, qint64 bytesTotal);
    void Stalled();
    void Finished();
    void Cancel();

private:
    struct Posted;

    // Thread-safe: the reply's signals to this manager.
    void Connect(QNetworkReply *reply);
    // The dialog and the timers for a new transfer, which has no reply yet.
    void Begin(const QString &file);
    // The network thread has posted upload number `upload`: its reply is followed unless a
    // newer upload has begun since.
    void Follow(const QPointer<QNetworkReply> &reply, int upload);
    QNetworkReply *ReplyOf(QObject *sender) const;
    QWidget *DialogParent() const;
    static void ReportUnreadable(const QString &path, const QString &reason);
    void OnError(QNetworkReply *reply);
    void OnFinished(QNetworkReply *reply);
    // Ends the followed transfer here with `message`, like a canceled one: the abort's own
    // error goes unreported and the window loads nothing.
    void EndAsFailed(const QString &message);
    // Hides the dialog, which then stays hidden until the next transfer.
    void StopProgress();
    // Lets go of an ended reply: no more signals; a reply this manager posted is released
    // with its body and scratch folder.
    void EndTransfer(QNetworkReply *reply);

    QElapsedTimer m_rateTimer;
    // Runs while m_reply is followed, counting what it sends and receives.
    RateWatchdog m_watchdog;
    // Of the followed transfer so far, as its progress reported them.
    qint64 m_sent = 0;
    qint64 m_received = 0;
    // The followed transfer was ended here (canceled or stalled) and that was reported: the
    // abort's own error goes unreported.
    bool m_canceled = false;
    // The followed transfer has reported an error.
    bool m_failed = false;
    // Uploads begun, the last one the followed one.
    int m_uploads = 0;
    QString m_currentFile;
    QPointer<QNetworkReply> m_reply;
    QPointer<QWidget> m_parentWidget;
    QPointer<TransferProgressDialog> m_progress;
    // Replies posted here and not ended yet, shared with the network thread, which adds
    // each new one.
    const std::shared_ptr<Posted> m_posted;
};

} // namespace Hivora
