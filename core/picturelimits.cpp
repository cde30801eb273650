#include "picturelimits.h"

#include "constants.h"

#include <QIODevice>
#include <QImageReader>
#include <QtEndian>

namespace Hivora
{

bool PictureSizeAllowed(const QSize &size)
{
    if (size.width() <= 0 || size.height() <= 0)
        return false;
    if (size.width() > Constants::MaxPictureSide || size.height() > Constants::MaxPictureSide)
        return false;
    return qint64(size.width()) * qint64(size.height()) <= Constants::MaxPicturePixels;
}

namespace
{
// Whether the PNG's chunks each end within the data, and its compressed text is small.
bool PngChunksFit(QIODevice *device)
{
    const qint64 start = device->pos();
    const qint64 size = device->size();
    const auto restore = [&](bool result) {
        device->seek(start);
        return result;
    };
    constexpr qint64 SignatureSize = 8;
    constexpr qint64 ChunkFrame = 12; // length, type, CRC
    // The decoder may have read on from the start already; it gets its place back.
    qint64 at = SignatureSize;
    while (at < size) {
        if (!device->seek(at))
            return restore(false);
        const QByteArray head = device->read(8);
        if (head.size() != 8)
            return restore(false);
        const qint64 length = qFromBigEndian<quint32>(head.constData());
        const QByteArray type = head.mid(4, 4);
        if (length > size - at - ChunkFrame)
            return restore(false);
        // zTXt is always compressed; iTXt may be (libpng inflates both in full).
        if ((type == "zTXt" || type == "iTXt") && length > Constants::MaxCompressedPngText)
            return restore(false);
        if (type == "IEND")
            return restore(true);
        at += ChunkFrame + length;
    }
    return restore(false);
}
} // namespace

bool PictureAllowed(QImageReader &reader)
{
    if (!PictureSizeAllowed(reader.size()))
        return false;
    // The size check opened the device and found the format.
    QIODevice *device = reader.device();
    if (reader.format() != "png" || !device || !device->isOpen() || device->isSequential())
        return true;
    return PngChunksFit(device);
}

} // namespace Hivora
