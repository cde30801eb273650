/*
 * Computes a SHA-256 on a worker thread that the constructor starts and the destructor joins.
 * Add() queues chunks, Run() takes them out in order and hashes them with the lock released, and
 * Result() asks for the final digest and waits for it. One mutex guards the queue and the flags,
 * and one condition variable serves both sides, so each wait tests its own condition. Reset() must
 * come before the next download's chunks, as a finished result is kept until then.
 */
#include "archivehasher.h"

#include <openssl/evp.h>

namespace Hivora
{

namespace
{
// Enough to keep the worker busy between two reads of the network; bounded so that a slow
// worker cannot let memory grow with the download.
constexpr qint64 MaxQueued = qint64{8} * 1024 * 1024;

EVP_MD_CTX *Context(void *context)
{
    return static_cast<EVP_MD_CTX *>(context);
}
} // namespace

ArchiveHasher::ArchiveHasher() : m_context(EVP_MD_CTX_new())
{
    EVP_DigestInit_ex(Context(m_context), EVP_sha256(), nullptr);
    m_thread = std::thread([this] { Run(); });
}

ArchiveHasher::~ArchiveHasher()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    // Joined before the context is freed, since the worker may still be inside EVP_DigestUpdate.
    m_thread.join();
    EVP_MD_CTX_free(Context(m_context));
}

void ArchiveHasher::Reset()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // A digest still being fed is finished first; its result is not wanted.
    m_changed.wait(lock, [this] { return m_queue.empty() && !m_working && !m_finishing; });
    EVP_DigestInit_ex(Context(m_context), EVP_sha256(), nullptr);
    m_resultReady = false;
    m_result.clear();
}

void ArchiveHasher::Add(const char *data, qint64 size)
{
    if (size > 0)
        Add(QByteArray(data, int(size)));
}

void ArchiveHasher::Add(const QByteArray &chunk)
{
    Add(QByteArray(chunk));
}

void ArchiveHasher::Add(QByteArray &&chunk)
{
    if (chunk.isEmpty())
        return;
    std::unique_lock<std::mutex> lock(m_mutex);
    // The limit is tested before the chunk is counted, so one chunk may overshoot it: with 7 MiB
    // waiting, a 2 MiB chunk still goes in and makes 9.
    m_changed.wait(lock, [this] { return m_queued < MaxQueued; });
    m_queued += chunk.size();
    m_queue.push_back(std::move(chunk));
    m_changed.notify_all();
}

void ArchiveHasher::SetConsumed(std::function<void()> consumed)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_consumed = std::move(consumed);
}

QByteArray ArchiveHasher::Result()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_resultReady) {
        m_finishing = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_resultReady; });
    }
    return m_result;
}

void ArchiveHasher::Run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stop || !m_queue.empty() || m_finishing; });
        // Stopping wins over a filled queue: chunks still waiting are dropped unhashed.
        if (m_stop)
            return;
        if (!m_queue.empty()) {
            QByteArray chunk = std::move(m_queue.front());
            m_queue.pop_front();
            m_working = true;
            lock.unlock();
            EVP_DigestUpdate(Context(m_context), chunk.constData(), size_t(chunk.size()));
            const qint64 size = chunk.size();
            // Let go before the callback runs, so the worker holds no share of the data by then.
            chunk = QByteArray();
            lock.lock();
            m_working = false;
            m_queued -= size;
            // Runs with the mutex held: a callback that calls into this object would deadlock.
            if (m_consumed)
                m_consumed();
            m_changed.notify_all();
            continue;
        }
        // Finishing, and everything added is in the digest.
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(Context(m_context), digest, &length);
        m_result = QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex();
        EVP_DigestInit_ex(Context(m_context), EVP_sha256(), nullptr);
        m_finishing = false;
        m_resultReady = true;
        m_changed.notify_all();
    }
}

} // namespace Hivora
