#pragma once

#include <QSize>

namespace Hivora
{

// Whether a picture of this size, as QImageReader::size() tells it from the header before
// decoding, may be decoded: a file of a few hundred bytes may declare 30000×30000 pixels,
// gigabytes once decoded. Refused: either side over Constants::MaxPictureSide, an area over
// Constants::MaxPicturePixels, or a size the reader cannot tell (invalid or empty).
bool PictureSizeAllowed(const QSize &size);

} // namespace Hivora
