#pragma once

#include "transfer/contentregistry.h"

#include <QString>

namespace Hivora
{

// How an item's files left the disk: all of them into the system's trash, where the user can
// get them back, or deleted for good (no trash there, or one that refused a file).
enum class Disposal { Trashed, Deleted };

// Takes an installed item's files off the disk, to the trash where there is one. Any thread:
// the removal runs on the window's worker. Only regular files that really lie in a kind folder
// of the Downloaded folder (or in its thumbnails folder) are moved; what the trash refuses is
// left to the registry's confined deletion, which deletes nothing outside those folders.
Disposal DisposeOfFiles(const QString &downloadedFolder, const InstalledItem &item);

// The system's trash for one file: false when there is none, or it cannot take the file.
// Platform code: the shell's file operation on Windows, the home trash elsewhere.
bool MoveFileToTrash(const QString &path);

} // namespace Hivora
