/*
 * Joins byte runs and files into one read-only, seekable device by keeping a list of pieces, each
 * with its start in the whole body. Pieces are appended while the device is closed; open() then
 * allows reads, which find their first piece with PieceAt and run on across piece borders. The
 * pieces are contiguous, sorted by offset and never empty, and both the search and the read loop
 * rely on that.
 */
#include "uploadbody.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstring>

namespace Hivora
{

UploadBody::UploadBody(QObject *parent) : QIODevice(parent) {}

UploadBody::~UploadBody() = default;

void UploadBody::AppendBytes(const QByteArray &bytes)
{
    if (isOpen() || bytes.isEmpty())
        return;
    Piece piece;
    piece.offset = m_size;
    piece.length = bytes.size();
    piece.bytes = bytes;
    m_size += piece.length;
    m_pieces.push_back(std::move(piece));
}

bool UploadBody::AppendFile(const QString &path)
{
    if (isOpen())
        return false;
    auto file = std::make_unique<QFile>(path);
    // Unbuffered: every read goes straight into the caller's buffer, with no second copy.
    if (!file->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        setErrorString(file->errorString());
        return false;
    }
    if (file->isSequential()) {
        setErrorString(tr("Not a plain file"));
        return false;
    }
    const qint64 length = file->size();
    // An empty file counts as success but adds no piece, which keeps zero-length pieces out of the
    // list.
    if (length <= 0)
        return length == 0;
    Piece piece;
    piece.offset = m_size;
    piece.length = length;
    piece.file = std::move(file);
    m_size += length;
    m_pieces.push_back(std::move(piece));
    return true;
}

bool UploadBody::open(OpenMode mode)
{
    if ((mode & ReadWrite) != ReadOnly)
        return false;
    // Unbuffered for the same reason as the files: the network stack keeps its own buffer.
    return QIODevice::open(ReadOnly | Unbuffered);
}

// open() does not reopen the files, so a body with file pieces can be read only until its first
// close().
void UploadBody::close()
{
    for (Piece &piece : m_pieces)
        if (piece.file)
            piece.file->close();
    QIODevice::close();
}

bool UploadBody::isSequential() const
{
    return false;
}

qint64 UploadBody::size() const
{
    return m_size;
}

bool UploadBody::seek(qint64 pos)
{
    // m_size itself is allowed: it is the end position, where reads give 0 bytes. The files are
    // not moved here; readData seeks them when it gets to them.
    if (pos < 0 || pos > m_size)
        return false;
    return QIODevice::seek(pos);
}

// With pieces at 0, 100 and 350, position 100 makes upper_bound stop at 350, and one step back
// gives the piece at 100.
std::vector<UploadBody::Piece>::const_iterator UploadBody::PieceAt(qint64 pos) const
{
    // The last piece whose offset is not beyond pos.
    auto it = std::upper_bound(m_pieces.begin(), m_pieces.end(), pos,
                               [](qint64 p, const Piece &piece) { return p < piece.offset; });
    return it == m_pieces.begin() ? m_pieces.end() : it - 1;
}

qint64 UploadBody::readData(char *data, qint64 maxSize)
{
    // The base class advances its position only after this returns, so a local copy follows the
    // read. Asked for 200 bytes at 50, with pieces of 100 and 250 bytes, the loop takes 50 from
    // the first and 150 from the second.
    qint64 pos = QIODevice::pos();
    qint64 done = 0;
    auto it = PieceAt(pos);
    while (done < maxSize && pos < m_size && it != m_pieces.end()) {
        const qint64 within = pos - it->offset;
        const qint64 wanted = qMin(maxSize - done, it->length - within);
        if (it->file) {
            QFile *file = it->file.get();
            // Consecutive reads find the file already in place; the seek is for a body that was
            // rewound or repositioned.
            if ((file->pos() != within && !file->seek(within)))
                return -1;
            qint64 got = 0;
            while (got < wanted) {
                const qint64 n = file->read(data + done + got, wanted - got);
                if (n < 0)
                    return -1;
                if (n == 0)
                    return Changed(*file); // shrunk: the declared length cannot be met
                got += n;
            }
            // Grown: what was added would go unsent, and the site would store a cut file.
            if (within + wanted == it->length && file->size() != it->length)
                return Changed(*file);
        } else {
            std::memcpy(data + done, it->bytes.constData() + within, size_t(wanted));
        }
        done += wanted;
        pos += wanted;
        if (pos >= it->offset + it->length)
            ++it;
    }
    return done;
}

// Returns -1 so that readData can pass it straight on; bytes already copied in that call are then
// not reported.
qint64 UploadBody::Changed(const QFile &file)
{
    setErrorString(tr("%1 changed while it was being read").arg(file.fileName()));
    emit FileChanged(file.fileName());
    return -1;
}

qint64 UploadBody::writeData(const char *, qint64)
{
    return -1;
}

} // namespace Hivora
