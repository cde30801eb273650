#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class QNetworkReply;

namespace Hivora
{

class ContentRegistry;
class FileWorker;

// Asks the community site whether installed items changed, without fetching them: one
// conditional request per item that has a validator (If-None-Match with its ETag, else
// If-Modified-Since), at most MaxInFlight at a time, through the shared network access
// manager. 304 means current; 200 with other validators means an update; the body is never
// read. Results go into the registry, which is read and written off the GUI thread.
class UpdateChecker : public QObject
{
    Q_OBJECT
public:
    explicit UpdateChecker(QObject *parent = nullptr);
    ~UpdateChecker() override;

    // Checks now, unless a check runs already.
    void Check();
    // Checks when the last check is a day old or more (the plug-in's start).
    void CheckIfDue();
    bool IsRunning() const { return m_running; }

    static const int MaxInFlight = 4;
    static const int IntervalHours = 24;

signals:
    // The check has ended; `updates` items have an update waiting.
    void Finished(int updates);

private:
    struct Pending {
        QString source;
        QString etag;
        QString lastModified;
    };
    void StartNext();
    void ReplyHeaders(QNetworkReply *reply);
    void ReplyEnded(QNetworkReply *reply);
    void Complete();

    std::unique_ptr<FileWorker> m_worker;
    bool m_running = false;
    QList<Pending> m_queue;
    QList<QPointer<QNetworkReply>> m_inFlight;
    // source -> update available, for the items that got an answer
    QList<QPair<QString, bool>> m_results;
};

} // namespace Hivora
