#include "contenttrash.h"

#include "core/contentkind.h"
#include "core/filenames.h"

#include <QDir>
#include <QFileInfo>

namespace Hivora
{

namespace
{

// Where the file really is, links resolved, against where the kind folders really are: a
// move to the trash goes to the real file, so the check is made on the real path.
bool InKindFolder(const QString &canonicalRoot, const QString &file)
{
    const QFileInfo info(file);
    if (canonicalRoot.isEmpty() || IsLinkOrJunction(info) || !info.isFile())
        return false;
    const QString real = info.canonicalFilePath();
    if (!real.startsWith(canonicalRoot + QLatin1Char('/')))
        return false;
    const QStringList parts = real.mid(canonicalRoot.size() + 1).split(QLatin1Char('/'));
    if (parts.size() < 2 || parts.size() > 3)
        return false;
    for (ContentKind kind : {ContentKind::Stamp, ContentKind::Stencil, ContentKind::Mesh, ContentKind::Unknown}) {
        if (parts.first() == ContentKindFolder(kind))
            return true;
    }
    return false;
}

} // namespace

Disposal DisposeOfFiles(const QString &downloadedFolder, const InstalledItem &item)
{
    const QString root = downloadedFolder.isEmpty() ? QString() : QFileInfo(downloadedFolder).canonicalFilePath();
    Disposal disposal = Disposal::Trashed;
    for (const QString &file : item.files) {
        if (!InKindFolder(root, file))
            continue;
        if (!MoveFileToTrash(file))
            disposal = Disposal::Deleted;
    }
    // Whatever is still there: refused by the trash, or not a file the check above lets move.
    ContentRegistry::RemoveFiles(downloadedFolder, item);
    return disposal;
}

} // namespace Hivora
