#include "contenttrash.h"

#include <QFile>

#include <objbase.h>

namespace Hivora
{

// Qt asks the shell's file operation, a COM object: the worker's thread has no apartment of
// its own, and without one every move would fail and every removal end as a deletion.
bool MoveFileToTrash(const QString &path)
{
    const HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const bool moved = QFile::moveToTrash(path);
    // S_FALSE: the thread had one already, which counts as a call to balance all the same.
    if (SUCCEEDED(apartment))
        CoUninitialize();
    return moved;
}

} // namespace Hivora
