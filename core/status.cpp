/*
 * Forwards status messages to the host's kernel, their types as plain integers.
 */
#include "status.h"

#include <kelvara/kernel.h>

namespace Hivora
{

void ReportStatus(StatusType type, const QString &text)
{
    kelvara::Kernel()->SetStatus(int(type), text);
}

} // namespace Hivora
