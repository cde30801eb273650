#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>

class QNetworkReply;

namespace Hivora
{

class ContentRegistry;
class FileWorker;

// How a check ended, for whoever asked for it.
struct UpdateCheckResult {
    enum class Status {
        UpToDate,         // every item that answered is current (or nothing was asked)
        UpdatesAvailable, // `updates` items have an update waiting
        Failed,           // no request got an answer; `message` says why
    };
    Status status = Status::UpToDate;
    int updates = 0;
    QString message;
};

// Asks the community site whether installed items changed, without fetching them: one
// conditional request per item that has a validator, at its first source (against the
// community's address of now when it is kept relative) (If-None-Match with its ETag, else
// If-Modified-Since), at most MaxInFlight at a time, through the shared network access
// manager. 304 means current; 200 with other validators means an update; the body is never
// read. Every request ends: at its headers, or at its deadline, or when it stalls. Results go
// into the registry, which is read and written off the GUI thread.
class UpdateChecker : public QObject
{
    Q_OBJECT
public:
    // Who wants the check: the user hears how it ended, the schedule only of updates.
    enum class CheckRequest { Scheduled, User };

    explicit UpdateChecker(QObject *parent = nullptr);
    ~UpdateChecker() override;

    // Checks now, unless a check runs already.
    void Check(CheckRequest request = CheckRequest::Scheduled);
    // Checks when the last check is a day old or more (the plug-in's start).
    void CheckIfDue();
    bool IsRunning() const { return m_running; }
    // How the last check that ended went.
    UpdateCheckResult LastResult() const { return m_lastResult; }

    // How long one request may take in all, in milliseconds.
    void SetRequestDeadline(int milliseconds) { m_deadline = milliseconds; }
    // A request that receives fewer than `bytes` in `milliseconds` is stalled.
    void SetStallWindow(int milliseconds, qint64 bytes);

    static const int MaxInFlight = 4;
    static const int IntervalHours = 24;

signals:
    // The check has ended; `updates` items have an update waiting.
    void Finished(int updates);

private:
    struct Pending {
        QString source; // as the registry keeps it
        QUrl address;   // where it is asked
        QString etag;
        QString lastModified;
    };
    // One conditional request in flight; its timers are children of its reply.
    struct Request {
        Pending item;
        bool answered = false;
        QString failure; // why it ends without an answer, once known
    };
    void StartNext();
    void ReplyHeaders(QNetworkReply *reply);
    void ReplyEnded(QNetworkReply *reply);
    void GiveUp(QNetworkReply *reply, const QString &reason);
    void Complete();
    void Report(const UpdateCheckResult &result);

    std::unique_ptr<FileWorker> m_worker;
    bool m_running = false;
    CheckRequest m_request = CheckRequest::Scheduled;
    int m_deadline;
    int m_stallWindow;
    qint64 m_stallBytes;
    QList<Pending> m_queue;
    QHash<QNetworkReply *, Request> m_inFlight;
    // source -> update available, for the items that got an answer
    QList<QPair<QString, bool>> m_results;
    int m_asked = 0;
    QString m_lastFailure;
    UpdateCheckResult m_lastResult;
};

} // namespace Hivora
