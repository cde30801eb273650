#include "partfilewriter.h"

#include <algorithm>

#include "fileworker.h"

#include "core/filenames.h"

#include <QIODevice>

namespace Hivora
{

namespace
{
constexpr int ChunkSize = 256 * 1024;
// 4 MiB in flight: enough to keep the disk and the digest busy between two reads.
constexpr size_t BufferCount = 16;
} // namespace

PartFileWriter::PartFileWriter(const QString &path, QObject *parent)
    : QObject(parent), m_path(path), m_hasher(std::make_shared<ArchiveHasher>()), m_file(path), m_worker(new FileWorker)
{
    qRegisterMetaType<PartFileState>();
    m_buffers.reserve(BufferCount); // never more: m_current points into it
    // The digest is the last to hold a chunk: once it lets one go, a reader that ran out of
    // buffers may go on.
    // Emitted on the digest's thread, straight to the reader's: neither waits for this
    // object's thread, which may be the host's, busy.
    m_hasher->SetConsumed([this]() {
        if (m_starved.exchange(false))
            emit Room();
    });
}

PartFileWriter::~PartFileWriter()
{
    // No signal from the digest's thread once this object is going.
    m_hasher->SetConsumed(nullptr);
    m_worker.reset();
    m_file.close();
}

QByteArray *PartFileWriter::FreeBuffer()
{
    for (size_t i = 0; i < m_buffers.size(); ++i) {
        QByteArray &buffer = m_buffers[(m_next + i) % m_buffers.size()];
        if (buffer.isDetached()) {
            // Pairs with the release of the last other owner: its reads are over.
            std::atomic_thread_fence(std::memory_order_acquire);
            m_next = (m_next + i + 1) % m_buffers.size();
            return &buffer;
        }
    }
    if (m_buffers.size() < BufferCount) {
        m_buffers.emplace_back(ChunkSize, Qt::Uninitialized);
        return &m_buffers.back();
    }
    return nullptr;
}

bool PartFileWriter::ReadFrom(QIODevice *device)
{
    if (!m_opened) {
        // An empty answer leaves an empty file, as any other does.
        m_opened = true;
        m_worker->Post([this]() { Open(); });
    }
    while (device->bytesAvailable() > 0) {
        if (!m_current) {
            m_current = FreeBuffer();
            if (!m_current) {
                // Told before the last look, so that a buffer let go meanwhile is either seen
                // here or brings Room().
                m_starved = true;
                m_current = FreeBuffer();
                if (!m_current)
                    return false;
            }
            m_current->resize(ChunkSize); // within what it holds: no allocation
            m_fill = 0;
        }
        const qint64 read = device->read(m_current->data() + m_fill, ChunkSize - m_fill);
        if (read <= 0)
            break;
        m_fill += int(read);
        m_size += read;
        // A slow network brings a few KiB at a time: they are written a full buffer at a time.
        if (m_fill == ChunkSize)
            Flush();
    }
    return true;
}

void PartFileWriter::Flush()
{
    if (!m_current)
        return;
    if (m_fill > 0) {
        m_current->resize(m_fill);
        m_worker->Post([this, chunk = QByteArray(*m_current)]() mutable { Write(std::move(chunk)); });
    }
    m_current = nullptr;
    m_fill = 0;
}

void PartFileWriter::Restart()
{
    m_size = 0;
    m_fill = 0;
    m_worker->Post([this]() {
        m_file.close();
        m_truncate = true;
        m_hasher->Reset();
    });
}

void PartFileWriter::Continue(qint64 size)
{
    m_size = size;
    m_worker->Post([this, size]() {
        m_file.close();
        m_hasher->Reset();
        QFile existing(m_path);
        if (!existing.open(QIODevice::ReadOnly) || existing.size() < size) {
            Fail(PartFileState::Status::OpenFailed);
            return;
        }
        qint64 left = size;
        while (left > 0) {
            QByteArray chunk = existing.read(std::min<qint64>(left, ChunkSize));
            if (chunk.isEmpty()) {
                Fail(PartFileState::Status::OpenFailed);
                return;
            }
            left -= chunk.size();
            m_hasher->Add(std::move(chunk));
        }
        existing.close();
        // Anything past what is continued belongs to no answer.
        if (!m_file.open(QIODevice::ReadWrite | QIODevice::Unbuffered) || !m_file.resize(size) || !m_file.seek(size)) {
            Fail(PartFileState::Status::OpenFailed);
            return;
        }
        m_file.close();
        m_truncate = false;
    });
}

void PartFileWriter::Sync(bool checkCutShort, std::function<void(PartFileState)> done)
{
    Flush();
    m_worker->Run<PartFileState>(
        this,
        [this, checkCutShort, size = m_size]() {
            m_file.close();
            PartFileState state = m_state;
            if (state.status == PartFileState::Status::Written && checkCutShort && size > 0)
                state.cutShort = ArchiveCutShort(m_path);
            return state;
        },
        std::move(done));
}

bool PartFileWriter::Open()
{
    if (m_file.isOpen())
        return true;
    if (m_state.status != PartFileState::Status::Written)
        return false;
    // Unbuffered: the chunks are large already, and a failed write must show at once, with
    // its reason, not at some later flush.
    const QIODevice::OpenMode mode =
        QIODevice::WriteOnly | QIODevice::Unbuffered | (m_truncate ? QIODevice::Truncate : QIODevice::Append);
    if (!m_file.open(mode)) {
        Fail(PartFileState::Status::OpenFailed);
        return false;
    }
    m_truncate = false;
    return true;
}

void PartFileWriter::Write(QByteArray chunk)
{
    if (!Open())
        return;
    if (!WriteAll(m_file, chunk.constData(), chunk.size())) {
        // Stops at once: writing on would only repeat the failure to the end.
        Fail(PartFileState::Status::WriteFailed);
        m_file.close();
        return;
    }
    m_hasher->Add(std::move(chunk));
}

void PartFileWriter::Fail(PartFileState::Status status)
{
    if (m_state.status != PartFileState::Status::Written)
        return;
    m_state.status = status;
    m_state.error = m_file.error();
    m_state.errorString = m_file.errorString();
    // A reader waiting for a buffer would wait for good: the transfer ends on this instead.
    QMetaObject::invokeMethod(
        this, [this, state = m_state]() { emit Failed(state); }, Qt::QueuedConnection);
}

bool PartFileWriter::ArchiveCutShort(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.read(4) != QByteArrayLiteral("PK\x03\x04"))
        return false;
    constexpr int EndRecordSize = 22;
    constexpr int LongestComment = 0xFFFF;
    if (!file.seek(qMax(qint64{0}, file.size() - EndRecordSize - LongestComment)))
        return false;
    const QByteArray tail = file.readAll();
    const QByteArray signature = QByteArrayLiteral("PK\x05\x06");
    for (int at = tail.lastIndexOf(signature); at >= 0; at = at > 0 ? tail.lastIndexOf(signature, at - 1) : -1) {
        if (at + EndRecordSize > tail.size())
            continue;
        const int comment = uchar(tail.at(at + 20)) | uchar(tail.at(at + 21)) << 8;
        if (at + EndRecordSize + comment == tail.size())
            return false;
    }
    return true;
}

} // namespace Hivora
