#include "contenttrash.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace Hivora
{

// Qt follows the freedesktop.org trash: the top of the file's own volume where it has one,
// else the home trash in the generic data folder. Qt 5.15 makes only the last step of the home
// trash, and when it cannot, it warns and moves the file into "files" of the current folder
// all the same, reporting success. So the home trash is made first, and a trash that cannot
// be is no trash: the caller deletes.
bool MoveFileToTrash(const QString &path)
{
    const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (dataHome.isEmpty())
        return false;
    const QString home = dataHome + QStringLiteral("/Trash");
    if (!QFileInfo(home).isDir()) {
        if (!QDir().mkpath(home))
            return false;
        QFile::setPermissions(home, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    if (!QFileInfo(home).isDir())
        return false;
    QString inTrash;
    if (!QFile::moveToTrash(path, &inTrash))
        return false;
    // Anywhere but a trash folder would be a file lost where nobody looks: put it back.
    if (QDir::isRelativePath(inTrash)) {
        QFile::rename(inTrash, path);
        return false;
    }
    return true;
}

} // namespace Hivora
