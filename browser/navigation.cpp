/*
 * Two independent tests on an address, keeping no state between calls; neither consults the other,
 * so a caller needing both answers asks twice.
 */
#include "browser/navigation.h"

#include "browser/constants.h"

#include "core/community.h"

namespace Hivora::Navigation
{

bool StaysInside(const QUrl &url)
{
    static const QUrl blankPage{QLatin1String(BrowserConstants::AboutBlank)};
    // Query and fragment are left out, so a blank page carrying either still counts as blank.
    const bool blank = url.scheme().compare(blankPage.scheme(), Qt::CaseInsensitive) == 0 &&
                       url.path().compare(blankPage.path(), Qt::CaseInsensitive) == 0;
    if (!blank && !Community::IsCommunityUrl(url))
        return false;
    // The search covers the whole address, query included, and is case-sensitive: sections must be
    // listed in lower case to match.
    const QString address = url.toString().toLower();
    for (const char *section : BrowserConstants::OutsideSections) {
        if (address.contains(QLatin1String(section)))
            return false;
    }
    return true;
}

bool MayOpenOutside(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    for (const char *allowed : BrowserConstants::DesktopSchemes) {
        // The whole scheme must match, not a prefix.
        if (scheme == QLatin1String(allowed))
            return true;
    }
    return false;
}

} // namespace Hivora::Navigation
