#pragma once

#include "types.h"

#include <QString>

namespace Hivora
{

// What a community item is, from the "type" value of its metadata.
enum class ContentKind { Stamp, Stencil, Mesh, Unknown };

// The kind for a metadata type value, compared in lower case; anything else is Unknown.
ContentKind ContentKindFromType(const QString &type);
// "Stamp", "Stencil", "Mesh" or "Unknown": what a tray item is handed to the host with.
QString ContentKindName(ContentKind kind);
// "Stamps", "Stencils", "Meshes" or "Unknown": the kind's folder inside the Downloaded folder.
QString ContentKindFolder(ContentKind kind);
// The kind for the host's number of it (0, 1, 2, in uploads and content listings); else Unknown.
ContentKind ContentKindFromHostIndex(int index);
// The community folder the kind is installed in; Unknown has none and gives Downloaded.
DirectoryKind ContentKindDirectory(ContentKind kind);
// Whether a file name's suffix is, in any letter case, a type the host takes for the kind: the
// image types it reads (jpg, jpeg, tif, tiff, png) for stamps and stencils, its mesh types (kvl,
// obj) for meshes. Unknown has no types of its own.
bool HasSuffixOfKind(const QString &fileName, ContentKind kind);
// Whether a file name's suffix is one of the image types the host reads, in any letter case.
bool HasImageSuffix(const QString &fileName);

} // namespace Hivora
