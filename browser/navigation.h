#pragma once

#include <QUrl>

// The community window's navigation rules, the same whichever engine shows the pages.
namespace Hivora::Navigation
{

// Whether the window itself shows the address: the community site (outside its sections that
// belong in the desktop browser) or a blank page.
bool StaysInside(const QUrl &url);

// The desktop browser gets only these schemes; anything else is dropped.
bool MayOpenOutside(const QUrl &url);

} // namespace Hivora::Navigation
