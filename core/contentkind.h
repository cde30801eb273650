#pragma once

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
// The host's number for the kind: 0, 1, 2, or -1 for Unknown.
int ContentKindHostIndex(ContentKind kind);

} // namespace Hivora
