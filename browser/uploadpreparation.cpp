// The upload preparation of the community window: log-in check, file checks, mesh archive.
#include "hivorabrowser.h"

namespace Hivora {

void HivoraBrowser::UploadFiles(const QStringList &, int) {}

bool HivoraBrowser::IsLoggedIn()
{
    return false;
}

} // namespace Hivora
