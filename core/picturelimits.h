#pragma once

#include <QSize>

class QImageReader;

namespace Hivora
{

// Whether a picture of this size, as QImageReader::size() tells it from the header before
// decoding, may be decoded: a file of a few hundred bytes may declare 30000×30000 pixels,
// gigabytes once decoded. Refused: either side over Constants::MaxPictureSide, an area over
// Constants::MaxPicturePixels, or a size the reader cannot tell (invalid or empty).
bool PictureSizeAllowed(const QSize &size);

// The size check, and for PNG a walk over the chunks: the decoder allocates a chunk's
// declared length before reading it, and inflates compressed text without a bound, so a chunk
// that runs past the end of the file, or compressed text over Constants::MaxCompressedPngText,
// is refused too. Leaves the reader where it was, ready to read.
bool PictureAllowed(QImageReader &reader);

// Held while a picture that passed PictureAllowed is read. Qt 6 refuses to allocate more than
// QImageReader::allocationLimit() (128 MB by default) for any decode, below what the limits
// above accept (64 Mpixel, up to 8 bytes a pixel for 16-bit PNG); the scope raises that
// process-wide limit to ours while any scope is held and puts the previous one back after.
// Qt 5 has no such limit: there the scope does nothing.
class PictureDecodeScope
{
public:
    PictureDecodeScope();
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    ~PictureDecodeScope();
#else
    ~PictureDecodeScope() = default;
#endif
    PictureDecodeScope(const PictureDecodeScope &) = delete;
    PictureDecodeScope &operator=(const PictureDecodeScope &) = delete;
};

} // namespace Hivora
