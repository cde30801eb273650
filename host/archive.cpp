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

constexpr qint64 ChunkSize = 64 * 1024;
// Unix mode bits as zip archives carry them (KArchive uses these values on every platform).
constexpr unsigned int FileTypeMask = 0170000;
constexpr unsigned int SymLinkType = 0120000;

struct Item {
    const KArchiveEntry *entry;
    QString path; // relative to the archive's root, '/'-separated, already checked
};

bool isSymLink(const KArchiveEntry *entry)
{
    return !entry->symLinkTarget().isEmpty() || (entry->permissions() & FileTypeMask) == SymLinkType;
}

// KZip cuts a stored name at its first NUL byte, so "a\0/../x" reaches us as "a": look at the
// name bytes of the entry's local header (signature, 22 bytes, name length, extra length, name).
bool storedNameHasNul(QFile &raw, const KZipFileEntry *entry)
{
    if (!raw.seek(entry->headerStart()))
        return true;
    const QByteArray header = raw.read(30);
    if (header.size() != 30 || !header.startsWith("PK\x03\x04"))
        return true;
    const int nameLength = quint8(header.at(26)) | (quint8(header.at(27)) << 8);
    const QByteArray name = raw.read(nameLength);
    return name.size() != nameLength || name.contains('\0');
}

// Walks the archive's tree depth first, folders before their contents; false at the first
// entry that could land anywhere but below the extraction folder.
bool collect(const KArchiveDirectory *dir, const QString &prefix, QFile &raw, QList<Item> &items)
{
    const QStringList names = dir->entries();
    for (const QString &name : names) {
        const KArchiveEntry *entry = dir->entry(name);
        if (!entry || !IsSafeComponent(name) || isSymLink(entry))
            return false;
        const QString path = prefix.isEmpty() ? name : prefix + QLatin1Char('/') + name;
        if (entry->isDirectory()) {
            items.append({entry, path});
            if (!collect(static_cast<const KArchiveDirectory *>(entry), path, raw, items))
                return false;
        } else if (entry->isFile()) {
            const auto *zipEntry = static_cast<const KZipFileEntry *>(entry);
            if (!IsSafeStoredName(zipEntry->path()) || storedNameHasNul(raw, zipEntry))
                return false;
            items.append({entry, path});
        } else {
            return false;
        }
    }
    return true;
}

bool writeFile(const KArchiveFile *file, const QString &destination)
{
    QScopedPointer<QIODevice> in(file->createDevice());
    if (!in || !in->isOpen())
        return false;
    QFile out(destination);
    // NewOnly: never open something that is already there, a link least of all.
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    qint64 total = 0;
    QByteArray buffer(int(ChunkSize), Qt::Uninitialized);
    for (;;) {
        const qint64 n = in->read(buffer.data(), ChunkSize);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        if (out.write(buffer.constData(), n) != n)
            return false;
        total += n;
    }
    // A short or failed inflate leaves fewer bytes than the entry declares.
    return total == file->size() && out.flush();
}

// Moves the extracted folder to its final place, replacing whatever was there (a folder of an
// earlier extraction, a file or a link, which is removed itself and never followed).
bool moveIntoPlace(const QString &extracted, const QString &destination)
{
    const QFileInfo existing(destination);
    QString previous;
    if (existing.exists() || existing.isSymLink()) {
        previous = extracted + QLatin1String(".old");
        if (QFileInfo(previous).exists() || !QDir().rename(destination, previous))
            return false;
    }
    if (!QDir().rename(extracted, destination)) {
        if (!previous.isEmpty())
            QDir().rename(previous, destination);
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

bool Extract(const QString &archive, const QString &target)
{
    const QString folderName = QFileInfo(archive).completeBaseName();
    if (!IsSafeComponent(folderName))
        return false;

    KZip zip(archive);
    QFile raw(archive);
    if (!zip.open(QIODevice::ReadOnly) || !raw.open(QIODevice::ReadOnly))
        return false;

    QList<Item> items;
    if (!collect(zip.directory(), QString(), raw, items))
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

    if (!QDir().mkpath(target))
        return false;
    // A fresh folder of our own: nothing in it can be a link planted by an earlier archive.
    // Not hidden, so that a clean-up of the target after an interrupted run takes it too.
    QTemporaryDir fresh(target + QLatin1Char('/') + folderName + QLatin1String(".part-XXXXXX"));
    if (!fresh.isValid())
        return false;
    const QString root = fresh.path();

    for (const Item &item : qAsConst(items)) {
        const QString destination = root + QLatin1Char('/') + item.path;
        if (item.entry->isDirectory()) {
            if (!QDir().mkdir(destination))
                return false;
        } else if (!writeFile(static_cast<const KArchiveFile *>(item.entry), destination)) {
            return false;
        }
    }

    QFile::setPermissions(root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                    QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    if (!moveIntoPlace(root, target + QLatin1Char('/') + folderName))
        return false;
    fresh.setAutoRemove(false);
    return true;
}

bool Create(const QString &archive, const QStringList &files)
{
    if (files.isEmpty())
        return false;

    // Written to a file of its own beside the archive and renamed at the end: a failure leaves an
    // earlier archive of that name as it was. (KArchive closes the device it is given, which a
    // QSaveFile does not allow.)
    QTemporaryFile out(archive + QLatin1String(".XXXXXX"));
    if (!out.open())
        return false;
    KZip zip(&out);
    if (!zip.open(QIODevice::WriteOnly))
        return false;

    QSet<QString> names;
    bool ok = true;
    for (const QString &path : files) {
        const QFileInfo info(path);
        const QString name = info.fileName();
        QFile in(path);
        // Two files of one name would overwrite each other when unpacked.
        if (!info.isFile() || names.contains(name) || !in.open(QIODevice::ReadOnly)) {
            ok = false;
            break;
        }
        names.insert(name);
        const QDateTime modified = info.lastModified();
        if (!zip.prepareWriting(name, QString(), QString(), in.size(), 0100644, modified, modified, modified)) {
            ok = false;
            break;
        }
        qint64 total = 0;
        QByteArray buffer(int(ChunkSize), Qt::Uninitialized);
        for (;;) {
            const qint64 n = in.read(buffer.data(), ChunkSize);
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            if (!zip.writeData(buffer.constData(), n)) {
                ok = false;
                break;
            }
            total += n;
        }
        if (!zip.finishWriting(total) || !ok) {
            ok = false;
            break;
        }
    }
    if (!zip.close() || !ok || out.error() != QFileDevice::NoError)
        return false;
    out.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    if (QFileInfo(archive).isFile() && !QFile::remove(archive))
        return false;
    if (!QFile::rename(out.fileName(), archive))
        return false;
    out.setAutoRemove(false);
    return true;
}

} // namespace kelvara::Archive
