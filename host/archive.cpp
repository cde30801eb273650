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
#include <QHash>
#include <QScopedPointer>
#include <QSet>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QVector>
#include <QtEndian>

#include <algorithm>

namespace kelvara::Archive
{

namespace
{

constexpr qint64 ChunkSize = qint64{64} * 1024;
// Unix mode bits as zip archives carry them (KArchive uses these values on every platform).
constexpr unsigned int FileTypeMask = 0170000;
constexpr unsigned int SymLinkType = 0120000;

// Record sizes and signatures of the zip format.
constexpr int LocalHeaderSize = 30;
constexpr int CentralHeaderSize = 46;
constexpr int EndRecordSize = 22;
constexpr int MaxCommentSize = 0xFFFF;
const char LocalHeaderSignature[] = "PK\x03\x04";
const char CentralHeaderSignature[] = "PK\x01\x02";
const char EndRecordSignature[] = "PK\x05\x06";
constexpr quint16 StoredMethod = 0;

// One entry as the central directory declares it, placed by its local header.
struct Extent {
    QString name; // as the central directory has it, for messages
    qint64 headerStart = 0;
    qint64 dataStart = 0;
    qint64 dataEnd = 0; // past the compressed data
    qint64 size = 0;    // unpacked
    qint64 compressedSize = 0;
    bool nameHasNul = false; // in the local header
};

// What the central directory declares, by local header start.
struct Layout {
    QHash<qint64, Extent> entries;
    qint64 totalSize = 0;
};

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

// A refusal by the limits: too large when unpacked, or a layout that could make it so.
bool refuseArchive(const QString &archive, const QString &reason, QString &error, ArchiveError &code)
{
    error = QStringLiteral("Refused archive %1: %2").arg(native(archive), reason);
    code = ArchiveError::LimitExceeded;
    return false;
}

bool isSymLink(const KArchiveEntry *entry)
{
    return !entry->symLinkTarget().isEmpty() || (entry->permissions() & FileTypeMask) == SymLinkType;
}

quint16 le16(const QByteArray &bytes, int at)
{
    return qFromLittleEndian<quint16>(bytes.constData() + at);
}

quint32 le32(const QByteArray &bytes, int at)
{
    return qFromLittleEndian<quint32>(bytes.constData() + at);
}

// Exactly size bytes at offset, or an empty array.
QByteArray readAt(QFile &raw, qint64 offset, int size)
{
    if (!raw.seek(offset))
        return QByteArray();
    QByteArray bytes = raw.read(size);
    return bytes.size() == size ? bytes : QByteArray();
}

// The last end record whose comment fits in the file; -1 when there is none.
qint64 findEndRecord(QFile &raw, QByteArray &record)
{
    const qint64 fileSize = raw.size();
    if (fileSize < EndRecordSize)
        return -1;
    const qint64 tailStart = std::max<qint64>(0, fileSize - EndRecordSize - MaxCommentSize);
    const QByteArray tail = readAt(raw, tailStart, int(fileSize - tailStart));
    for (int at = tail.lastIndexOf(EndRecordSignature); at >= 0;
         at = at > 0 ? tail.lastIndexOf(EndRecordSignature, at - 1) : -1) {
        if (at + EndRecordSize <= tail.size() && at + EndRecordSize + le16(tail, at + 20) <= tail.size()) {
            record = tail.mid(at, EndRecordSize);
            return tailStart + at;
        }
    }
    return -1;
}

// The local header of one central directory record: where its data starts and ends.
bool placeEntry(QFile &raw, qint64 directoryStart, Extent &extent, const QString &archive, QString &error,
                ArchiveError &code)
{
    const QString name = QStringLiteral("entry \"%1\"").arg(extent.name);
    if (extent.headerStart + LocalHeaderSize > directoryStart)
        return refuseArchive(archive, name + QLatin1String(" starts past the central directory"), error, code);
    const QByteArray header = readAt(raw, extent.headerStart, LocalHeaderSize);
    if (!header.startsWith(LocalHeaderSignature))
        return refuseArchive(archive, name + QLatin1String(" has no local header"), error, code);
    const int nameLength = le16(header, 26);
    const QByteArray storedName = readAt(raw, extent.headerStart + LocalHeaderSize, nameLength);
    if (storedName.size() != nameLength)
        return refuseArchive(archive, name + QLatin1String(" has no local header"), error, code);
    // KZip cuts a stored name at its first NUL byte, so "a\0/../x" reaches the tree as "a".
    extent.nameHasNul = storedName.contains('\0');
    extent.dataStart = extent.headerStart + LocalHeaderSize + nameLength + le16(header, 28);
    extent.dataEnd = extent.dataStart + extent.compressedSize;
    if (extent.dataEnd > directoryStart)
        return refuseArchive(archive, name + QLatin1String(" runs past the central directory"), error, code);
    return true;
}

// Reads the central directory and the local headers it points to, and holds what they declare
// against the limits. KZip checks none of it: entries that share their data, or declare far
// more than they hold, unpack to any size an archive likes. Zip64 is not read: its archives
// declare sizes and counts beyond the limits.
bool readLayout(QFile &raw, const QString &archive, Layout &layout, QString &error, ArchiveError &code)
{
    QByteArray end;
    const qint64 endStart = findEndRecord(raw, end);
    if (endStart < 0) {
        error = failure(QStringLiteral("Cannot open archive %1").arg(native(archive)),
                        QStringLiteral("it is not a zip archive"));
        return false;
    }
    const int count = le16(end, 10);
    const qint64 directorySize = le32(end, 12);
    const qint64 directoryStart = le32(end, 16);
    if (count > MaxEntries)
        return refuseArchive(archive, QStringLiteral("it holds %1 entries, more than %2").arg(count).arg(MaxEntries),
                             error, code);
    if (le16(end, 4) != 0 || le16(end, 6) != 0 || le16(end, 8) != count)
        return refuseArchive(archive, QStringLiteral("it spans several disks"), error, code);
    if (directoryStart + directorySize > endStart)
        return refuseArchive(archive, QStringLiteral("its central directory runs past its end"), error, code);

    QVector<Extent> extents;
    extents.reserve(count);
    const qint64 directoryEnd = directoryStart + directorySize;
    const QString damaged = QStringLiteral("its central directory is damaged");
    for (qint64 at = directoryStart; at < directoryEnd;) {
        const QByteArray record = readAt(raw, at, CentralHeaderSize);
        if (extents.size() == count || !record.startsWith(CentralHeaderSignature))
            return refuseArchive(archive, damaged, error, code);
        const int nameLength = le16(record, 28);
        const QByteArray name = readAt(raw, at + CentralHeaderSize, nameLength);
        Extent extent;
        extent.name = QString::fromUtf8(name);
        extent.headerStart = le32(record, 42);
        extent.size = le32(record, 24);
        extent.compressedSize = le32(record, 20);
        at += CentralHeaderSize + nameLength + le16(record, 30) + le16(record, 32);
        if (name.size() != nameLength || at > directoryEnd)
            return refuseArchive(archive, damaged, error, code);

        const QString entry = QStringLiteral("entry \"%1\"").arg(extent.name);
        layout.totalSize += extent.size;
        if (layout.totalSize > MaxTotalSize)
            return refuseArchive(archive,
                                 QStringLiteral("its entries unpack to more than %1 bytes in all").arg(MaxTotalSize),
                                 error, code);
        if (extent.size > RatioCheckedAbove && extent.size > MaxRatio * extent.compressedSize)
            return refuseArchive(archive,
                                 entry + QStringLiteral(" unpacks to %1 bytes from %2, more than %3 times as many")
                                             .arg(extent.size)
                                             .arg(extent.compressedSize)
                                             .arg(MaxRatio),
                                 error, code);
        // KZip reads a stored entry by its unpacked size, whatever the compressed one says.
        if (le16(record, 10) == StoredMethod && extent.size != extent.compressedSize)
            return refuseArchive(archive, entry + QLatin1String(" is stored under two sizes"), error, code);
        if (!placeEntry(raw, directoryStart, extent, archive, error, code))
            return false;
        extents.append(extent);
    }
    if (extents.size() != count)
        return refuseArchive(archive, damaged, error, code);

    std::sort(extents.begin(), extents.end(),
              [](const Extent &a, const Extent &b) { return a.headerStart < b.headerStart; });
    for (int i = 1; i < extents.size(); ++i) {
        if (extents.at(i).headerStart < extents.at(i - 1).dataEnd)
            return refuseArchive(archive,
                                 QStringLiteral("the data of entries \"%1\" and \"%2\" overlap")
                                     .arg(extents.at(i - 1).name, extents.at(i).name),
                                 error, code);
    }
    for (const Extent &extent : qAsConst(extents))
        layout.entries.insert(extent.headerStart, extent);
    return true;
}

// The free space where target is, or would be once made.
qint64 freeSpace(const QString &target)
{
    QString path = QFileInfo(target).absoluteFilePath();
    while (!QFileInfo::exists(path)) {
        const QString parent = QFileInfo(path).absolutePath();
        if (parent == path)
            return -1;
        path = parent;
    }
    const QStorageInfo storage(path);
    return storage.isValid() ? storage.bytesAvailable() : -1;
}

// KZip reads the archive on its own: every file it would unpack must be one the layout holds
// (once), where the layout has it, or what was held against the limits is not what is written.
bool matchesLayout(const KZipFileEntry *entry, const Layout &layout, QSet<qint64> &seen)
{
    const auto found = layout.entries.constFind(entry->headerStart());
    if (found == layout.entries.constEnd() || seen.contains(entry->headerStart()))
        return false;
    seen.insert(entry->headerStart());
    return found->dataStart == entry->position() && found->size == entry->size() &&
           found->compressedSize == entry->compressedSize();
}

// What a walk of the archive's tree gathers and checks against.
struct Walk {
    const QString &archive;
    const Layout &layout;
    QSet<qint64> seen; // header starts of the files met so far
    QList<Item> items;
    QString &error;
    ArchiveError &code;
};

// Walks the archive's tree depth first, folders before their contents; false at the first
// entry that could land anywhere but below the extraction folder.
bool collect(const KArchiveDirectory *dir, const QString &prefix, Walk &walk)
{
    const QString outside = QStringLiteral("it would land outside the target folder");
    const QStringList names = dir->entries();
    for (const QString &name : names) {
        const KArchiveEntry *entry = dir->entry(name);
        const QString path = prefix.isEmpty() ? name : prefix + QLatin1Char('/') + name;
        if (!entry || !IsSafeComponent(name)) {
            walk.error = refusedEntry(path, walk.archive, outside);
            return false;
        }
        if (isSymLink(entry)) {
            walk.error = refusedEntry(path, walk.archive, QStringLiteral("it is a symbolic link"));
            return false;
        }
        if (entry->isDirectory()) {
            walk.items.append({entry, path});
            if (!collect(static_cast<const KArchiveDirectory *>(entry), path, walk))
                return false;
        } else if (entry->isFile()) {
            const auto *zipEntry = static_cast<const KZipFileEntry *>(entry);
            if (!IsSafeStoredName(zipEntry->path())) {
                walk.error = refusedEntry(zipEntry->path(), walk.archive, outside);
                return false;
            }
            if (!matchesLayout(zipEntry, walk.layout, walk.seen))
                return refuseArchive(
                    walk.archive,
                    QStringLiteral("entry \"%1\" is not where its central directory puts it").arg(zipEntry->path()),
                    walk.error, walk.code);
            if (walk.layout.entries.value(zipEntry->headerStart()).nameHasNul) {
                walk.error = refusedEntry(path, walk.archive, QStringLiteral("its stored name holds a NUL byte"));
                return false;
            }
            walk.items.append({entry, path});
        } else {
            walk.error = refusedEntry(path, walk.archive, QStringLiteral("it is neither a file nor a folder"));
            return false;
        }
    }
    return true;
}

bool writeFile(const Item &item, const QString &destination, const QString &archive, QString &error, ArchiveError &code)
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
    const qint64 declared = file->size();
    qint64 total = 0;
    QByteArray buffer(int(ChunkSize), Qt::Uninitialized);
    for (;;) {
        // One byte more than is left: an inflate that goes on past the declared size (a header
        // that understates it) is caught before any of that is written.
        const qint64 n = in->read(buffer.data(), std::min(ChunkSize, declared - total + 1));
        if (n < 0) {
            error = failure(cannotRead, in->errorString());
            return false;
        }
        if (n == 0)
            break;
        if (n > declared - total)
            return refuseArchive(archive,
                                 QStringLiteral("entry \"%1\" unpacks to more than the %2 bytes it declares")
                                     .arg(item.path)
                                     .arg(declared),
                                 error, code);
        if (out.write(buffer.constData(), n) != n) {
            error = failure(cannotWrite, out.errorString());
            return false;
        }
        total += n;
    }
    // A short or failed inflate leaves fewer bytes than the entry declares.
    if (total != declared) {
        error = failure(cannotRead, QStringLiteral("damaged data, %1 of %2 bytes").arg(total).arg(declared));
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

bool extract(const QString &archive, const QString &target, QString &error, ArchiveError &code)
{
    code = ArchiveError::Failed;
    const QString folderName = QFileInfo(archive).completeBaseName();
    if (!IsSafeComponent(folderName)) {
        error = QStringLiteral("Cannot extract %1: its name gives no folder to extract into").arg(native(archive));
        return false;
    }

    // The layout first: KZip builds its whole tree on opening, however many entries it claims.
    const QString cannotOpen = QStringLiteral("Cannot open archive %1").arg(native(archive));
    QFile raw(archive);
    if (!raw.open(QIODevice::ReadOnly)) {
        error = failure(cannotOpen, raw.errorString());
        return false;
    }
    Layout layout;
    if (!readLayout(raw, archive, layout, error, code))
        return false;
    const qint64 available = freeSpace(target);
    if (available >= 0 && available < layout.totalSize) {
        error = QStringLiteral("Cannot extract %1: it unpacks to %2 bytes, and %3 has %4 bytes free")
                    .arg(native(archive))
                    .arg(layout.totalSize)
                    .arg(native(target))
                    .arg(available);
        return false;
    }

    KZip zip(archive);
    if (!zip.open(QIODevice::ReadOnly)) {
        error = failure(cannotOpen, zip.errorString());
        return false;
    }

    Walk walk{archive, layout, {}, {}, error, code};
    if (!collect(zip.directory(), QString(), walk))
        return false;
    QList<Item> &items = walk.items;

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
        } else if (!writeFile(item, destination, archive, error, code)) {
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

bool Extract(const QString &archive, const QString &target, QString *error, ArchiveError *code)
{
    QString reason;
    ArchiveError kind = ArchiveError::Failed;
    const bool ok = extract(archive, target, reason, kind);
    if (error)
        *error = ok ? QString() : reason;
    if (code)
        *code = ok ? ArchiveError::None : kind;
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
