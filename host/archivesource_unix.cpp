/*
 * Turns a path into a libzip source by its encoded name.
 */
#include "archivesource_p.h"

#include <QFile>

namespace kelvara::Archive
{

zip_source_t *OpenFileSource(const QString &path, zip_error_t *error)
{
    // From 0, length -1: the whole file.
    return zip_source_file_create(QFile::encodeName(path).constData(), 0, -1, error);
}

} // namespace kelvara::Archive
