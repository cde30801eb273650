#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <memory>
#include <vector>

class QFile;

namespace Hivora
{

// A request body stitched together from byte runs and whole files, read as the network
// stack asks for it: the files are never loaded into memory, so an upload costs a few
// kilobytes of buffers whatever its size. Random access, so Qt can rewind it when a request
// is sent again (an authentication round trip) and knows its size up front.
//
//     UploadBody body;
//     body.AppendBytes(partHeader);
//     if (!body.AppendFile(path)) ...   // opened now, so a missing file fails here
//     body.AppendBytes(closingLine);
//     body.open(QIODevice::ReadOnly);
class UploadBody : public QIODevice
{
    Q_OBJECT
public:
    explicit UploadBody(QObject *parent = nullptr);
    ~UploadBody() override;

    // Pieces can be added while the device is closed only.
    void AppendBytes(const QByteArray &bytes);
    // Opens the file read-only and counts it with its present size. False, adding nothing,
    // when it cannot be opened or is not a plain file with a size (a pipe or a device);
    // errorString() then says why.
    bool AppendFile(const QString &path);

    // Read-only; any other mode fails.
    bool open(OpenMode mode) override;
    void close() override;
    bool isSequential() const override;
    qint64 size() const override;
    bool seek(qint64 pos) override;

signals:
    // A file's size is no longer the one it was counted with; the read that found it failed.
    void FileChanged(const QString &path);

protected:
    // A file whose size has changed since it was added is an error (-1): the declared length
    // can no longer be met, or no longer holds the whole file, and returning short reads
    // would leave the sender waiting.
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    struct Piece {
        qint64 offset = 0;
        qint64 length = 0;
        QByteArray bytes;
        std::unique_ptr<QFile> file; // null for a byte run
    };
    std::vector<Piece>::const_iterator PieceAt(qint64 pos) const;
    qint64 Changed(const QFile &file);

    std::vector<Piece> m_pieces;
    qint64 m_size = 0;
};

} // namespace Hivora
