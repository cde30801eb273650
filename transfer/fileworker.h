#pragma once

#include <QObject>
#include <QPointer>

#include <functional>

class QThread;

namespace Hivora
{

// One thread for the plug-in's own file work (placing installed files, emptying Temp, the
// registry, digests): jobs run one at a time, in the order posted. The host draws on its GUI
// thread, so nothing that grows with the user's data may run there.
class FileWorker
{
public:
    FileWorker();
    // Waits for the job that is running; those not started yet are dropped.
    ~FileWorker();
    FileWorker(const FileWorker &) = delete;
    FileWorker &operator=(const FileWorker &) = delete;

    // Runs work on the worker, then done on context's thread with its result, unless context
    // has gone by then. A context that goes while the worker may run its job destroys the
    // worker first.
    template <typename Result>
    void Run(QObject *context, std::function<Result()> work, std::function<void(Result)> done)
    {
        QPointer<QObject> guard(context);
        Post([guard, work = std::move(work), done = std::move(done)]() {
            Result result = work();
            if (QObject *receiver = guard.data())
                QMetaObject::invokeMethod(
                    receiver, [done, result = std::move(result)]() { done(result); }, Qt::QueuedConnection);
        });
    }
    void Run(QObject *context, std::function<void()> work, std::function<void()> done);
    // Runs job on the worker, with nothing to report.
    void Post(std::function<void()> job);

    // The worker's thread, for checks of where code runs.
    QThread *Thread() const { return m_thread; }

private:
    QThread *m_thread;
    QObject *m_receiver; // lives in m_thread
};

} // namespace Hivora
