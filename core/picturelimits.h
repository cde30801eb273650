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

} // namespace Hivora
