#pragma once

#include <QtGlobal>

// Bounds and fixed texts of the content library, spelled once.
namespace Hivora::LibraryConstants
{

// The update check is a handful of small answers: each request gets this long in all, and is
// stalled when fewer than UpdateStallBytes come in one UpdateStallWindow. A site that answers
// with a trickle would otherwise hold one of the few slots for ever.
const int UpdateRequestDeadline = 30 * 1000;
const int UpdateStallWindow = 10 * 1000;
const qint64 UpdateStallBytes = 1024;

} // namespace Hivora::LibraryConstants
