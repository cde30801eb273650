#include "picturelimits.h"

#include "constants.h"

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

} // namespace Hivora
