#pragma once

#include <QString>

#include <zip.h>

namespace kelvara::Archive
{

// libzip's source for the file at path, for reading or (with ZIP_TRUNCATE) writing, opened by
// its name as the system spells it; null with error set when it cannot be made.
zip_source_t *OpenFileSource(const QString &path, zip_error_t *error);

} // namespace kelvara::Archive
