#pragma once

#include "installer.h"
#include "replyreader.h"
#include "resumepolicy.h"
#include "transferhistory.h"

#include "network/constants.h"
#include "network/ratewatchdog.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace Hivora
{

class PartFileWriter;
class ReplyReader;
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
    int windowMs = NetworkConstants::StallWindow;
    qint64 minimumBytes = NetworkConstants::StallMinimumBytes; // a trickle below this is no progress
};

// One download, from the first answer to the complete part file: its attempts (a lost
// connection is asked for again, from where it stopped when the answer allows it), the part
// file and its digest, the validators and the stall watch. Made new for each transfer, so
// that nothing of one reaches the next. Each attempt's reply is read on its own thread by a
// ReplyReader: the engine's reply on the GUI thread (unless it is a ThreadedReply, which gives
// its real reply up to be read on the network thread), the requests this transfer sends itself
// (the first, when it was asked for by address, and every further attempt) on the network
// thread, so that the host's GUI thread only judges heads and ends.
class DownloadTransfer : public QObject
{
    Q_OBJECT
public:
    // Follows reply, the engine's, writing to savePath's part file.
    DownloadTransfer(QNetworkReply *reply, const QString &savePath, const ResumePolicy &resume, const StallRule &stall,
                     QObject *parent = nullptr);
    // Sends request itself.
    DownloadTransfer(const QNetworkRequest &request, const QString &savePath, const ResumePolicy &resume,
                     const StallRule &stall, QObject *parent = nullptr);
    // Stops what runs and removes the part file, without a word: the owner reports.
    ~DownloadTransfer() override;

    // Continues a paused transfer's part file, by Range with If-Range where the state allows
    // it, else from the start; before Start().
    void ResumeFrom(const ResumeState &state);
    void Start();
    // Stops the transfer and keeps its part file, without a word: nothing follows. Returns what
    // asking for the rest needs; the part file's size is what is on disk.
    ResumeState Suspend();
    // What the answers said of the version so far, for a record a killed host can resume.
    ResumeState Validators() const;
    // Stops the transfer; Ended(Canceled) follows. False when nothing runs to stop.
    bool Cancel();
    // Whether an attempt or a wait before asking again is running.
    bool IsRunning() const;
    // Between two attempts.
    bool IsWaiting() const { return m_retryTimer.isActive(); }

    QString SavePath() const { return m_savePath; }
    // The engine's reply it follows, if any.
    QNetworkReply *EngineReply() const { return m_engineReply; }

    // What the status line says of a download the site answered with an error status: it
    // answered, so the connection is not to blame.
    static QString SiteAnswered(const QUrl &url, int status, const QByteArray &reason);

signals:
    // Bytes of the whole so far, and the whole (-1 while unknown).
    void Progress(qint64 received, qint64 total);
    // Once, after the last attempt.
    void Ended(const Hivora::TransferResult &result);
    // An answer with a body began: its validators are known, its bytes flow.
    void Answered();
    // A resume could not continue the part file (the site's version changed, or it takes no
    // ranges): the whole comes again.
    void StartedOver();

private slots:
    void Head(const Hivora::ReplyHead &head);
    void Moved(qint64 bytes, qint64 received, qint64 total);
    void ReaderEnded(const Hivora::ReplyEnd &end);
    void Stalled();
    void Resume();

private:
    struct Ending {
        int status = 0;
        QByteArray reason;
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        QString errorString;
        bool stalled = false;
    };

    // Sends from the network thread; the reader comes back through AttachReader.
    void Send(QNetworkRequest request);
    void AttachReader(ReplyReader *reader, quint64 serial);
    // On the reader's thread: hands it to the transfer, if that is still there.
    static void Adopt(ReplyReader *reader, const std::shared_ptr<TransferLink> &link, quint64 serial);
    void Detach();
    // Takes in the answer's status and headers; false when the attempt ended on them.
    bool JudgeHead(const ReplyHead &head);
    // A 206 that is not the rest of the version begun: the whole is asked for again.
    void StartOver();
    void AttemptEnded(const Ending &ending);
    void Judge(const Ending &ending, const PartFileState &state);
    void Fail(const QString &message);
    void Finish(TransferStatus status, const QString &message = QString());
    void WriterFailed(const PartFileState &state);
    QString WriteFailure(const PartFileState &state) const;
    QString NoSpaceMessage(const QString &folder) const;
    // Makes sure no reader reaches the writer any more.
    void Unlink();
    // The writer's reading side, under the lock its readers take.
    qint64 WrittenSize() const;
    void RestartFile();

    QPointer<QNetworkReply> m_engineReply;
    const QString m_savePath;
    const QString m_partPath;
    std::unique_ptr<PartFileWriter> m_writer;
    std::shared_ptr<TransferLink> m_link;
    ReplyReader *m_reader = nullptr; // the current attempt's, on its reply's thread
    quint64 m_serial = 0;            // of the attempt sent last
    bool m_sending = false;          // sent, its reader not here yet
    QUrl m_downloadUrl;              // where the transfer began, its source in the registry
    QNetworkRequest m_request;       // asks again, at the address the first answer came from
    ResumePolicy m_resume;
    StallRule m_stall;

    // What the answers said, for asking again and for verification.
    bool m_dataSeen = false;
    bool m_acceptsRanges = false;
    QByteArray m_validator;
    QString m_etag;
    QString m_lastModified;
    qint64 m_expectedSize = -1;
    QByteArray m_statedSha256;
    bool m_rangeAsked = false;
    qint64 m_attemptOffset = 0; // where the current answer's body starts in the file
    bool m_ended = false;
    bool m_completed = false;
    bool m_suspended = false; // its part file stays for a later resume
    bool m_resuming = false;  // the first attempt continues a part file of an earlier one
    bool m_syncing = false;   // an attempt's end waits for the writes
    int m_attempt = 0;
    QTimer m_retryTimer;
    RateWatchdog m_watchdog;
};

} // namespace Hivora

Q_DECLARE_METATYPE(Hivora::TransferResult)
