#include "picturelimits.h"

#include "constants.h"

#include <QIODevice>
#include <QImageReader>
#include <QMutex>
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

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
namespace
{
// Format_RGBA64, what a 16-bit PNG decodes to, is the widest pixel a decoder allocates.
constexpr qint64 WidestPixelBytes = 8;
constexpr int PictureAllocationLimitMB = int((Constants::MaxPicturePixels * WidestPixelBytes) >> 20);

// The limit is one plain integer for the whole process: the scopes of all threads share one
// count so that only the last to leave restores the value found by the first.
QMutex scopeMutex;
int scopesHeld = 0;
int limitBefore = 0;
} // namespace

PictureDecodeScope::PictureDecodeScope()
{
    const QMutexLocker locker(&scopeMutex);
    if (scopesHeld++ > 0)
        return;
    limitBefore = QImageReader::allocationLimit();
    // 0 means no limit at all: never lowered to ours.
    if (limitBefore != 0 && limitBefore < PictureAllocationLimitMB)
        QImageReader::setAllocationLimit(PictureAllocationLimitMB);
}

PictureDecodeScope::~PictureDecodeScope()
{
    const QMutexLocker locker(&scopeMutex);
    if (--scopesHeld > 0)
        return;
    if (limitBefore != 0 && limitBefore < PictureAllocationLimitMB)
        QImageReader::setAllocationLimit(limitBefore);
}
#else
PictureDecodeScope::PictureDecodeScope() = default;
#endif

} // namespace Hivora
