/*
 * Queues each job as an event to an object living on the worker thread, whose event loop runs them
 * in turn.
 */
#include "fileworker.h"

#include <QThread>

namespace Hivora
{

FileWorker::FileWorker() : m_thread(new QThread), m_receiver(new QObject)
{
    m_thread->setObjectName(QStringLiteral("Hivora file worker"));
    m_receiver->moveToThread(m_thread);
    m_thread->start();
}

FileWorker::~FileWorker()
{
    // quit() lets the running job end; the jobs queued behind it are never run.
    m_thread->requestInterruption();
    m_thread->quit();
    m_thread->wait();
    // Safe to delete from here only after wait(): no job can still be running on it.
    delete m_receiver;
    delete m_thread;
}

void FileWorker::Run(QObject *context, std::function<void()> work, std::function<void()> done)
{
    QPointer<QObject> guard(context);
    Post([guard, work = std::move(work), done = std::move(done)]() {
        work();
        if (QObject *receiver = guard.data())
            QMetaObject::invokeMethod(receiver, done, Qt::QueuedConnection);
    });
}

void FileWorker::Post(std::function<void()> job)
{
    QThread *thread = m_thread;
    QMetaObject::invokeMethod(
        m_receiver,
        [thread, job = std::move(job)]() {
            // Jobs already posted may still be delivered after quit(), in the event loop's current
            // pass; this check makes them return unrun.
            if (!thread->isInterruptionRequested())
                job();
        },
        Qt::QueuedConnection);
}

} // namespace Hivora
