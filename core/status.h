#pragma once

#include "types.h"

#include <QString>

namespace Hivora
{

// Shows a message in the host's status line.
void ReportStatus(StatusType type, const QString &text);

} // namespace Hivora
