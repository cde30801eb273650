#include "archivesource_p.h"

#include <QDir>

namespace kelvara::Archive
{

// By the wide name: a narrow one would be read in the system's code page.
zip_source_t *OpenFileSource(const QString &path, zip_error_t *error)
{
    const QString native = QDir::toNativeSeparators(path);
    return zip_source_win32w_create(reinterpret_cast<const wchar_t *>(native.utf16()), 0, -1, error);
}

} // namespace kelvara::Archive
