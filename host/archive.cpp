#include "archive_p.h"

namespace kelvara::Archive {

// Placeholder until the KZip-based implementation lands.
bool Extract(const QString &, const QString &)
{
    return false;
}

bool Create(const QString &, const QStringList &)
{
    return false;
}

} // namespace kelvara::Archive
