#pragma once

#include "installer.h"
#include "resumepolicy.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace Hivora
{

class PartFileWriter;
struct PartFileState;

// How a transfer ended.
enum class TransferStatus {
    Completed,    // the whole body is in the part file: installation follows
    NothingSaved, // the answer brought no body to save; nothing to report
    Canceled,     // stopped by the user or the plug-in's shutdown
    Failed,       // the message says why
};

struct TransferResult {
    TransferStatus status = TransferStatus::Failed;
    QString message;            // why it failed, for the status line
    CompletedDownload download; // what was saved, when completed
};

// How long a transfer may go without moving before it counts as stalled.
struct StallRule {
    int windowMs = 60 * 1000;
    qint64 minimumBytes = 1024; // a trickle below this in a window is no progress
};

// One download, from the first answer to the complete part file: its attempts (a lost
// connection is asked for again, from where it stopped when the answer allows it), the part
// file and its digest, the validators and the stall watch. Made new for each transfer, so
// that nothing of one reaches the next.
class DownloadTransfer : public QObject
{
    Q_OBJECT
public:
    // Follows reply (owned when ownsReply, else the engine's), writing to savePath's part file.
    DownloadTransfer(QNetworkReply *reply, bool ownsReply, const QString &savePath, const ResumePolicy &resume,
                     const StallRule &stall, QObject *parent = nullptr);
    // Stops what runs and removes the part file, without a word: the owner reports.
    ~DownloadTransfer() override;

    void Start();
    // Stops the transfer; Ended(Canceled) follows. False when nothing runs to stop.
    bool Cancel();
    // Whether an answer or a wait before asking again is running.
    bool IsRunning() const;

    QString SavePath() const { return m_savePath; }
    QNetworkReply *Reply() const { return m_reply; }

    // Sends a download's request through the shared network access manager.
    static QNetworkReply *Send(QNetworkRequest request);
    // What the status line says of a download the site answered with an error status: it
    // answered, so the connection is not to blame.
    static QString SiteAnswered(const QUrl &url, int status, const QByteArray &reason);

signals:
    // Bytes of the whole so far, and the whole (-1 while unknown).
    void Progress(qint64 received, qint64 total);
    // Once, after the last attempt.
    void Ended(const Hivora::TransferResult &result);

private slots:
    void ReadyRead();
    void DownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void MetaDataChanged();
    void ReplyFinished();
    void StallCheck();
    void Resume();
    void Room();

private:
    struct Ending {
        int status = 0;
        QByteArray reason;
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        QString errorString;
        bool stalled = false;
    };

    void Attach(QNetworkReply *reply);
    void Detach();
    // Takes in the answer's status and headers once they are there; false when the transfer
    // ended on them.
    bool ReadHeaders();
    // A 206 that is not the rest of the version begun: the whole is asked for again.
    void StartOver();
    // Reads what the reply has into the part file; false when some is left for Room().
    bool Drain();
    void AttemptEnded(const Ending &ending);
    void Judge(const Ending &ending, const PartFileState &state);
    void Fail(const QString &message);
    void Finish(TransferStatus status, const QString &message = QString());
    void WriterFailed(const PartFileState &state);
    QString WriteFailure(const PartFileState &state) const;
    QString NoSpaceMessage(const QString &folder) const;
    bool IsCurrent(QObject *sender) const;

    QNetworkReply *m_reply = nullptr;
    bool m_ownsReply = false;
    const QString m_savePath;
    const QString m_partPath;
    std::unique_ptr<PartFileWriter> m_writer;
    QUrl m_downloadUrl;        // where the transfer began, its source in the registry
    QNetworkRequest m_request; // asks again, at the address the first answer came from
    ResumePolicy m_resume;
    StallRule m_stall;

    // What the answers said, for asking again and for verification.
    bool m_headersRead = false;
    bool m_dataSeen = false;
    bool m_acceptsRanges = false;
    QByteArray m_validator;
    QString m_etag;
    QString m_lastModified;
    qint64 m_expectedSize = -1;
    QByteArray m_statedSha256;
    bool m_rangeAsked = false;
    qint64 m_attemptOffset = 0;   // where the current answer's body starts in the file
    bool m_finishPending = false; // the answer ended with data still to write
    bool m_ended = false;
    bool m_completed = false;
    bool m_syncing = false; // an attempt's end waits for the writes
    int m_attempt = 0;
    qint64 m_windowBytes = 0;  // moved in the current stall window
    qint64 m_lastReceived = 0; // the attempt's last progress report
    QTimer m_retryTimer;
    QTimer m_stallTimer;
};

} // namespace Hivora

Q_DECLARE_METATYPE(Hivora::TransferResult)
