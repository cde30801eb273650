#include "archive_p.h"

#include <QIODevice> // KArchive's headers use it without including it

#include <KArchive>
#include <KArchiveDirectory>
#include <KArchiveFile>
#include <KZip>
#include <KZipFileEntry>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopedPointer>
#include <QSet>
#include <QTemporaryDir>
#include <QTemporaryFile>

namespace kelvara::Archive
{

namespace
{

constexpr qint64 ChunkSize = qint64{64} * 1024;
// Unix mode bits as zip archives carry them (KArchive uses these values on every platform).
constexpr unsigned int FileTypeMask = 0170000;
constexpr unsigned int SymLinkType = 0120000;

struct Item {
    const KArchiveEntry *entry;
    QString path; // relative to the archive's root, '/'-separated, already checked
};

QString native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// "what: reason", or what alone when the reason is not known.
QString failure(const QString &what, const QString &reason)
{
    return reason.isEmpty() ? what : what + QLatin1String(": ") + reason;
}

QString refusedEntry(const QString &name, const QString &archive, const QString &reason)
{
    return QStringLiteral("Refused entry \"%1\" of %2: %3").arg(name, native(archive), reason);
}

bool isSymLink(const KArchiveEntry *entry)
{
    return !entry->symLinkTarget().isEmpty() || (entry->permissions() & FileTypeMask) == SymLinkType;
}

// KZip cuts a stored name at its first NUL byte, so "a\0/../x" reaches us as "a": look at the
// name bytes of the entry's local header (signature, 22 bytes, name length, extra length, name).
// Empty when the name is sound, else what is wrong with it.
QString storedNameProblem(QFile &raw, const KZipFileEntry *entry)
{
    QString unreadable = QStringLiteral("its local header cannot be read");
    if (!raw.seek(entry->headerStart()))
        return unreadable;
    const QByteArray header = raw.read(30);
    if (header.size() != 30 || !header.startsWith("PK\x03\x04"))
        return unreadable;
    const int nameLength = quint8(header.at(26)) | (quint8(header.at(27)) << 8);
    const QByteArray name = raw.read(nameLength);
    if (name.size() != nameLength)
        return unreadable;
    return name.contains('\0') ? QStringLiteral("its stored name holds a NUL byte") : QString();
}

// Walks the archive's tree depth first, folders before their contents; false at the first
// entry that could land anywhere but below the extraction folder.
bool collect(const KArchiveDirectory *dir, const QString &prefix, QFile &raw, QList<Item> &items,
             const QString &archive, QString &error)
{
    const QString outside = QStringLiteral("it would land outside the target folder");
    const QStringList names = dir->entries();
    for (const QString &name : names) {
        const KArchiveEntry *entry = dir->entry(name);
        const QString path = prefix.isEmpty() ? name : prefix + QLatin1Char('/') + name;
        if (!entry || !IsSafeComponent(name)) {
            error = refusedEntry(path, archive, outside);
            return false;
        }
        if (isSymLink(entry)) {
            error = refusedEntry(path, archive, QStringLiteral("it is a symbolic link"));
            return false;
        }
        if (entry->isDirectory()) {
            items.append({entry, path});
            if (!collect(static_cast<const KArchiveDirectory *>(entry), path, raw, items, archive, error))
                return false;
        } else if (entry->isFile()) {
            const auto *zipEntry = static_cast<const KZipFileEntry *>(entry);
            if (!IsSafeStoredName(zipEntry->path())) {
                error = refusedEntry(zipEntry->path(), archive, outside);
                return false;
            }
            const QString problem = storedNameProblem(raw, zipEntry);
            if (!problem.isEmpty()) {
                error = refusedEntry(path, archive, problem);
                return false;
            }
            items.append({entry, path});
        } else {
            error = refusedEntry(path, archive, QStringLiteral("it is neither a file nor a folder"));
            return false;
        }
    }
    return true;
}

bool writeFile(const Item &item, const QString &destination, const QString &archive, QString &error)
{
    const auto *file = static_cast<const KArchiveFile *>(item.entry);
    const QString cannotRead = QStringLiteral("Cannot read entry \"%1\" of %2").arg(item.path, native(archive));
    const QString cannotWrite = QStringLiteral("Cannot write %1").arg(native(destination));
    QScopedPointer<QIODevice> in(file->createDevice());
    if (!in || !in->isOpen()) {
        error = failure(cannotRead, in ? in->errorString() : QString());
        return false;
    }
    QFile out(destination);
    // NewOnly: never open something that is already there, a link least of all.
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        error = failure(cannotWrite, out.errorString());
        return false;
    }
    qint64 total = 0;
    QByteArray buffer(int(ChunkSize), Qt::Uninitialized);
    for (;;) {
        const qint64 n = in->read(buffer.data(), ChunkSize);
        if (n < 0) {
            error = failure(cannotRead, in->errorString());
            return false;
        }
        if (n == 0)
            break;
        if (out.write(buffer.constData(), n) != n) {
            error = failure(cannotWrite, out.errorString());
            return false;
        }
        total += n;
    }
    // A short or failed inflate leaves fewer bytes than the entry declares.
    if (total != file->size()) {
        error = failure(cannotRead, QStringLiteral("damaged data, %1 of %2 bytes").arg(total).arg(file->size()));
        return false;
    }
    if (!out.flush()) {
        error = failure(cannotWrite, out.errorString());
        return false;
    }
    return true;
}

// Moves the extracted folder to its final place, replacing whatever was there (a folder of an
// earlier extraction, a file or a link, which is removed itself and never followed).
bool moveIntoPlace(const QString &extracted, const QString &destination, QString &error)
{
    const QFileInfo existing(destination);
    QString previous;
    if (existing.exists() || existing.isSymLink()) {
        previous = extracted + QLatin1String(".old");
        if (QFileInfo(previous).exists() || !QDir().rename(destination, previous)) {
            error = QStringLiteral("Cannot move the earlier %1 out of the way").arg(native(destination));
            return false;
        }
    }
    if (!QDir().rename(extracted, destination)) {
        if (!previous.isEmpty())
            QDir().rename(previous, destination);
        error = QStringLiteral("Cannot move the extracted files to %1").arg(native(destination));
        return false;
    }
    if (!previous.isEmpty()) {
        const QFileInfo old(previous);
        // removeRecursively deletes links it meets rather than what they point to.
        if (old.isDir() && !old.isSymLink())
            QDir(previous).removeRecursively();
        else
            QFile::remove(previous);
    }
    return true;
}

bool extract(const QString &archive, const QString &target, QString &error)
{
    const QString folderName = QFileInfo(archive).completeBaseName();
    if (!IsSafeComponent(folderName)) {
        error = QStringLiteral("Cannot extract %1: its name gives no folder to extract into").arg(native(archive));
        return false;
    }

    const QString cannotOpen = QStringLiteral("Cannot open archive %1").arg(native(archive));
    KZip zip(archive);
    if (!zip.open(QIODevice::ReadOnly)) {
        error = failure(cannotOpen, zip.errorString());
        return false;
    }
    QFile raw(archive);
    if (!raw.open(QIODevice::ReadOnly)) {
        error = failure(cannotOpen, raw.errorString());
        return false;
    }

    QList<Item> items;
    if (!collect(zip.directory(), QString(), raw, items, archive, error))
        return false;

    // An archive X.zip that holds one folder X (in any letter case) has it as X itself.
    const QStringList top = zip.directory()->entries();
    if (top.size() == 1 && top.first().compare(folderName, Qt::CaseInsensitive) == 0 &&
        zip.directory()->entry(top.first())->isDirectory()) {
        const int strip = top.first().size() + 1;
        items.removeFirst();
        for (Item &item : items)
            item.path = item.path.mid(strip);
    }

    if (!QDir().mkpath(target)) {
        error = QStringLiteral("Cannot create the target folder %1").arg(native(target));
        return false;
    }
    // A fresh folder of our own: nothing in it can be a link planted by an earlier archive.
    // Not hidden, so that a clean-up of the target after an interrupted run takes it too.
    QTemporaryDir fresh(target + QLatin1Char('/') + folderName + QLatin1String(".part-XXXXXX"));
    if (!fresh.isValid()) {
        error = failure(QStringLiteral("Cannot create a folder in %1").arg(native(target)), fresh.errorString());
        return false;
    }
    const QString root = fresh.path();

    for (const Item &item : qAsConst(items)) {
        const QString destination = root + QLatin1Char('/') + item.path;
        if (item.entry->isDirectory()) {
            if (!QDir().mkdir(destination)) {
                error = QStringLiteral("Cannot create folder %1").arg(native(destination));
                return false;
            }
        } else if (!writeFile(item, destination, archive, error)) {
            return false;
        }
    }

    QFile::setPermissions(root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                    QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    if (!moveIntoPlace(root, target + QLatin1Char('/') + folderName, error))
        return false;
    fresh.setAutoRemove(false);
    return true;
}

// Adds one file under its file name; names holds those added so far.
bool addFile(KZip &zip, const QString &path, QSet<QString> &names, const QString &archive, QString &error)
{
    const QFileInfo info(path);
    const QString name = info.fileName();
    const QString cannotRead = QStringLiteral("Cannot read %1").arg(native(path));
    const QString cannotWrite = QStringLiteral("Cannot write %1").arg(native(archive));
    if (!info.isFile()) {
        error = failure(cannotRead, info.exists() ? QStringLiteral("not a file") : QStringLiteral("no such file"));
        return false;
    }
    // Two files of one name would overwrite each other when unpacked.
    if (names.contains(name)) {
        error = QStringLiteral("Cannot add %1 to %2: it holds a file named %3 already")
                    .arg(native(path), native(archive), name);
        return false;
    }
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly)) {
        error = failure(cannotRead, in.errorString());
        return false;
    }
    names.insert(name);
    const QDateTime modified = info.lastModified();
    if (!zip.prepareWriting(name, QString(), QString(), in.size(), 0100644, modified, modified, modified)) {
        error = failure(cannotWrite, zip.errorString());
        return false;
    }
    qint64 total = 0;
    QByteArray buffer(int(ChunkSize), Qt::Uninitialized);
    for (;;) {
        const qint64 n = in.read(buffer.data(), ChunkSize);
        if (n < 0) {
            error = failure(cannotRead, in.errorString());
            zip.finishWriting(total);
            return false;
        }
        if (n == 0)
            break;
        if (!zip.writeData(buffer.constData(), n)) {
            error = failure(cannotWrite, zip.errorString());
            zip.finishWriting(total);
            return false;
        }
        total += n;
    }
    if (!zip.finishWriting(total)) {
        error = failure(cannotWrite, zip.errorString());
        return false;
    }
    return true;
}

bool create(const QString &archive, const QStringList &files, QString &error)
{
    const QString cannotWrite = QStringLiteral("Cannot write %1").arg(native(archive));
    if (files.isEmpty()) {
        error = failure(cannotWrite, QStringLiteral("no files to put in it"));
        return false;
    }

    // Written to a file of its own beside the archive and renamed at the end: a failure leaves an
    // earlier archive of that name as it was. (KArchive closes the device it is given, which a
    // QSaveFile does not allow.)
    QTemporaryFile out(archive + QLatin1String(".XXXXXX"));
    if (!out.open()) {
        error = failure(cannotWrite, out.errorString());
        return false;
    }
    KZip zip(&out);
    if (!zip.open(QIODevice::WriteOnly)) {
        error = failure(cannotWrite, zip.errorString());
        return false;
    }

    QSet<QString> names;
    bool ok = true;
    for (const QString &path : files) {
        if (!addFile(zip, path, names, archive, error)) {
            ok = false;
            break;
        }
    }
    const bool closed = zip.close();
    if (!ok)
        return false;
    if (!closed || out.error() != QFileDevice::NoError) {
        error = failure(cannotWrite, closed ? out.errorString() : zip.errorString());
        return false;
    }
    out.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    QFile earlier(archive);
    if (QFileInfo(archive).isFile() && !earlier.remove()) {
        error = failure(QStringLiteral("Cannot replace %1").arg(native(archive)), earlier.errorString());
        return false;
    }
    QFile written(out.fileName());
    if (!written.rename(archive)) {
        error = failure(cannotWrite, written.errorString());
        return false;
    }
    out.setAutoRemove(false);
    return true;
}

} // namespace

bool IsSafeComponent(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('\\')) && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

bool IsSafeStoredName(const QString &name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
        name.contains(QChar(0)))
        return false;
    if (name.size() >= 2 && name.at(1) == QLatin1Char(':') && name.at(0).isLetter())
        return false; // a drive on the product's real platform
    const QStringList parts = name.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return !parts.contains(QLatin1String("..")) && !parts.contains(QLatin1String("."));
}

bool Extract(const QString &archive, const QString &target, QString *error)
{
    QString reason;
    const bool ok = extract(archive, target, reason);
    if (error)
        *error = ok ? QString() : reason;
    return ok;
}

bool Create(const QString &archive, const QStringList &files, QString *error)
{
    QString reason;
    const bool ok = create(archive, files, reason);
    if (error)
        *error = ok ? QString() : reason;
    return ok;
}

} // namespace kelvara::Archive
