#pragma once

#include <QString>

namespace Hivora
{

// A file name that reads the same on every platform the product runs on, so that what is
// saved or installed never depends on the system: each character Windows refuses in a name
// (< > : " / \ | ? * and control characters) becomes '_'; trailing dots and spaces go, or each
// becomes '_' when nothing else would remain; a device name (CON, PRN, AUX, NUL, COM1 to COM9,
// LPT1 to LPT9, in any letter case, alone or with any extension) gets a '_' in front. Anything
// else, accents and other scripts included, stays as it is. An empty name stays empty.
QString SafeFileName(const QString &name);

} // namespace Hivora
