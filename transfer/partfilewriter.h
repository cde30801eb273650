#pragma once

#include "archivehasher.h"

#include <QByteArray>
#include <QFile>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class QIODevice;

namespace Hivora
{

class FileWorker;

// What a part file's writes came to.
struct PartFileState {
    enum class Status { Written, OpenFailed, WriteFailed };
    Status status = Status::Written;
    QFileDevice::FileError error = QFileDevice::NoError;
    QString errorString;
    bool cutShort = false; // a zip archive that lacks its end, when asked
};

// Writes a download's body to its part file, and feeds its digest, on a thread of its own: the
// reply's thread only copies what has arrived into one of a few reused buffers, so the host's
// GUI thread never waits for the disk. The buffers bound what waits: when all are in flight,
// reading stops, the reply's own bounded buffer fills and the connection waits; Room() says
// when to read again.
//
// ReadFrom, HasPartial and Flush belong to the reader, which may be on another thread than
// this object's, one reader at a time; the rest runs on this object's thread between readers.
class PartFileWriter : public QObject
{
    Q_OBJECT
public:
    // The file is created empty on the first read, whatever was there.
    explicit PartFileWriter(const QString &path, QObject *parent = nullptr);
    // Waits for the write that runs; those queued are dropped. The file stays where it is.
    ~PartFileWriter() override;

    QString FileName() const { return m_path; }
    std::shared_ptr<ArchiveHasher> Hasher() const { return m_hasher; }
    // Bytes handed over since the start or the last Restart: the file's size once written.
    qint64 Size() const { return m_size; }

    // Hands over what the device has, as far as free buffers go. False when it stopped with
    // data left, until Room().
    bool ReadFrom(QIODevice *device);
    // Whether a buffer holds bytes not yet handed to the worker; Flush() hands it over.
    bool HasPartial() const { return m_current && m_fill > 0; }
    void Flush();
    // The file and its digest begin again at byte 0.
    void Restart();
    // Once everything handed over so far is written: closes the file (the next read opens it
    // again, to append) and calls done on this object's thread with what the writes came to.
    void Sync(bool checkCutShort, std::function<void(PartFileState)> done);

    // Whether the file begins as a zip archive but lacks its end: the end-of-central-directory
    // record, whose comment runs to the last byte.
    static bool ArchiveCutShort(const QString &path);

signals:
    // A buffer is free again after ReadFrom ran out of them; emitted on the digest's thread.
    void Room();
    // The first failed open or write; nothing more is written.
    void Failed(const Hivora::PartFileState &state);

private:
    QByteArray *FreeBuffer();
    // On the worker.
    void Write(QByteArray chunk);
    bool Open();
    void Fail(PartFileState::Status status);

    const QString m_path;
    const std::shared_ptr<ArchiveHasher> m_hasher;
    std::vector<QByteArray> m_buffers; // used on this object's thread
    size_t m_next = 0;
    QByteArray *m_current = nullptr; // being filled, m_fill bytes so far
    int m_fill = 0;
    qint64 m_size = 0;
    bool m_opened = false;
    std::atomic<bool> m_starved{false};

    // The worker's.
    QFile m_file;
    bool m_truncate = true;
    PartFileState m_state;

    std::unique_ptr<FileWorker> m_worker; // last: goes first
};

} // namespace Hivora

Q_DECLARE_METATYPE(Hivora::PartFileState)
