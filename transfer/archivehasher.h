#pragma once

#include <QByteArray>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace Hivora
{

// The SHA-256 of a download, computed beside the writes: the chunks go, in order, to a
// thread of its own, so hashing never slows the main thread's disk writes, and the file is
// never read a second time. At most a few MiB wait in the queue; beyond that Add() waits.
class ArchiveHasher
{
public:
    ArchiveHasher();
    ~ArchiveHasher();
    ArchiveHasher(const ArchiveHasher &) = delete;
    ArchiveHasher &operator=(const ArchiveHasher &) = delete;

    // Starts a new digest, dropping whatever the last one had.
    void Reset();
    void Add(const char *data, qint64 size);
    // The same without a copy: the chunk is shared with the caller, who must not change it.
    void Add(const QByteArray &chunk);
    // The same, the digest then the chunk's last owner.
    void Add(QByteArray &&chunk);
    // Called on the digest's thread each time it has let a chunk go; empty for none.
    void SetConsumed(std::function<void()> consumed);
    // Waits for the queue to drain; the digest of everything added since Reset, lower-case hex.
    QByteArray Result();

private:
    void Run();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<QByteArray> m_queue;
    qint64 m_queued = 0;
    bool m_finishing = false;
    bool m_working = false; // the worker is feeding a chunk outside the lock
    bool m_resultReady = false;
    bool m_stop = false;
    QByteArray m_result;
    std::function<void()> m_consumed;
    void *m_context = nullptr; // the digest state, owned by the worker while a digest runs
    std::thread m_thread;
};

} // namespace Hivora
