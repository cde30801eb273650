/*
 * Maps a community item's kind between metadata text, the host's number, names, folders and
 * directories, and tests file suffixes against it. Text or a number from outside becomes a
 * ContentKind first, with Unknown for what is not recognised, and the functions that take a kind
 * switch on that value. Nothing here keeps state or reads the disk, so calls may come in any
 * order.
 */
#include "contentkind.h"

#include <QFileInfo>

#include <cstddef>

namespace Hivora
{

namespace
{

// The types the host reads: pictures, and meshes.
const char *const ImageSuffixes[] = {"jpg", "jpeg", "tif", "tiff", "png"};
const char *const MeshSuffixes[] = {"kvl", "obj"};

// The array is taken by reference so that N is deduced and the loop covers the whole table,
// whatever its length.
template <std::size_t N> bool HasSuffixIn(const QString &fileName, const char *const (&suffixes)[N])
{
    // suffix() gives what follows the last dot: "a.tar.PNG" gives "PNG", which matches "png",
    // while a name without a dot gives an empty string and matches nothing.
    const QString suffix = QFileInfo(fileName).suffix();
    for (const char *known : suffixes)
        if (suffix.compare(QLatin1String(known), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

} // namespace

ContentKind ContentKindFromType(const QString &type)
{
    const QString lower = type.toLower();
    if (lower == QLatin1String("stamp"))
        return ContentKind::Stamp;
    if (lower == QLatin1String("stencil"))
        return ContentKind::Stencil;
    if (lower == QLatin1String("mesh"))
        return ContentKind::Mesh;
    return ContentKind::Unknown;
}

QString ContentKindName(ContentKind kind)
{
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when a kind is added. Unknown leaves the switch for the return below.
    switch (kind) {
    case ContentKind::Stamp:
        return QStringLiteral("Stamp");
    case ContentKind::Stencil:
        return QStringLiteral("Stencil");
    case ContentKind::Mesh:
        return QStringLiteral("Mesh");
    case ContentKind::Unknown:
        break;
    }
    return QStringLiteral("Unknown");
}

QString ContentKindFolder(ContentKind kind)
{
    switch (kind) {
    case ContentKind::Stamp:
        return QStringLiteral("Stamps");
    case ContentKind::Stencil:
        return QStringLiteral("Stencils");
    case ContentKind::Mesh:
        return QStringLiteral("Meshes");
    case ContentKind::Unknown:
        break;
    }
    return QStringLiteral("Unknown");
}

ContentKind ContentKindFromHostIndex(int index)
{
    switch (index) {
    case 0:
        return ContentKind::Stamp;
    case 1:
        return ContentKind::Stencil;
    case 2:
        return ContentKind::Mesh;
    default:
        return ContentKind::Unknown;
    }
}

DirectoryKind ContentKindDirectory(ContentKind kind)
{
    switch (kind) {
    case ContentKind::Stamp:
        return DirectoryKind::Stamps;
    case ContentKind::Stencil:
        return DirectoryKind::Stencils;
    case ContentKind::Mesh:
        return DirectoryKind::Meshes;
    case ContentKind::Unknown:
        break;
    }
    return DirectoryKind::Downloaded;
}

bool HasSuffixOfKind(const QString &fileName, ContentKind kind)
{
    switch (kind) {
    case ContentKind::Stamp:
    case ContentKind::Stencil:
        return HasSuffixIn(fileName, ImageSuffixes);
    case ContentKind::Mesh:
        return HasSuffixIn(fileName, MeshSuffixes);
    case ContentKind::Unknown:
        break;
    }
    return false;
}

bool HasImageSuffix(const QString &fileName)
{
    return HasSuffixIn(fileName, ImageSuffixes);
}

} // namespace Hivora
