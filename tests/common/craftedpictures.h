#pragma once

// Picture files whose header declares a size their few bytes do not hold ("bombs": a
// decoder would allocate the declared pixels), and real pictures of exact sizes that stay
// cheap to decode (one bit a pixel).

#include "craftedzip.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QtEndian>

namespace CraftedPictures
{

inline QByteArray bigEndian32(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToBigEndian(value, bytes.data());
    return bytes;
}

inline QByteArray pngChunk(const QByteArray &type, const QByteArray &data)
{
    return bigEndian32(quint32(data.size())) + type + data + bigEndian32(CraftedZip::crc32(type + data));
}

// A PNG signature, an IHDR of the given size (8-bit RGB), a tiny IDAT and the end.
inline QByteArray pngHeader(quint32 width, quint32 height)
{
    const QByteArray header = bigEndian32(width) + bigEndian32(height) + QByteArray("\x08\x02\x00\x00\x00", 5);
    // qCompress puts the length in front of the zlib stream.
    const QByteArray idat = qCompress(QByteArray(64, '\0')).mid(4);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) + pngChunk("IDAT", idat) +
           pngChunk("IEND", QByteArray());
}

// A baseline JPEG's start of image, frame header (one component) and scan header.
inline QByteArray jpegHeader(quint16 width, quint16 height)
{
    QByteArray bytes("\xff\xd8", 2);
    bytes += QByteArray("\xff\xc0\x00\x0b\x08", 5);
    bytes += char(height >> 8);
    bytes += char(height & 0xff);
    bytes += char(width >> 8);
    bytes += char(width & 0xff);
    bytes += QByteArray("\x01\x01\x11\x00", 4);
    bytes += QByteArray("\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00", 10);
    bytes += QByteArray(16, '\0');
    bytes += QByteArray("\xff\xd9", 2);
    return bytes;
}

inline QByteArray encodedPng(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A real small PNG with one more chunk before its end: the chunk as given, or one whose
// length field claims more than the file holds.
inline QByteArray pngWithChunk(const QByteArray &type, const QByteArray &data, quint32 claimedLength = 0)
{
    QImage image(24, 24, QImage::Format_RGB32);
    image.fill(Qt::gray);
    const QByteArray png = encodedPng(image);
    QByteArray chunk = pngChunk(type, data);
    if (claimedLength)
        chunk.replace(0, 4, bigEndian32(claimedLength));
    const int end = png.lastIndexOf("IEND") - 4;
    return png.left(end) + chunk + png.mid(end);
}

// A real one-bit PNG of that size, white: 8192×8192 decodes into 8 MiB.
inline QByteArray monoPng(int width, int height)
{
    QImage image(width, height, QImage::Format_Mono);
    image.fill(1);
    return encodedPng(image);
}

} // namespace CraftedPictures
