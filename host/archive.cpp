#include "archive_p.h"
#include "archivesource_p.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThread>
#include <QVector>
#include <QtEndian>

#include <zip.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <numeric>

namespace kelvara::Archive
{

namespace
{

// Unix mode bits as zip archives carry them, on every platform.
constexpr unsigned int FileTypeMask = 0170000;
constexpr unsigned int SymLinkType = 0120000;
constexpr unsigned int FolderType = 0040000;
constexpr unsigned int RegularType = 0100000;
constexpr unsigned int WrittenMode = 0100644;

// Record sizes and signatures of the zip format.
constexpr int LocalHeaderSize = 30;
constexpr int CentralHeaderSize = 46;
constexpr int EndRecordSize = 22;
constexpr int MaxCommentSize = 0xFFFF;
const char LocalHeaderSignature[] = "PK\x03\x04";
const char CentralHeaderSignature[] = "PK\x01\x02";
const char EndRecordSignature[] = "PK\x05\x06";
constexpr quint16 StoredMethod = 0;
constexpr quint16 DeflatedMethod = 8;

// One entry as the central directory declares it, placed by its local header: libzip reads
// the entries, but tells neither where their data lies nor what their local headers say.
struct Extent {
    QString name; // decoded by libzip; up to a NUL byte when it holds one
    qint64 headerStart = 0;
    qint64 dataStart = 0;
    qint64 dataEnd = 0; // past the compressed data
    qint64 size = 0;    // unpacked
    qint64 compressedSize = 0;
    quint16 method = 0;
    bool nameHasNul = false; // in the central directory or the local header
    int nulAt = -1;          // the first NUL byte of the central directory's name
};

// What the central directory declares, in its order: libzip's index of each entry.
struct Layout {
    QVector<Extent> entries;
    qint64 totalSize = 0;
};

// A file to write, under its decoded name.
struct Item {
    zip_uint64_t index;
    qint64 size;
    QString path; // relative to the archive's root, '/'-separated, already checked
};

struct ZipCloser {
    void operator()(zip_t *zip) const { zip_discard(zip); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
    void operator()(zip_file_t *file) const { zip_fclose(file); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

// libzip's words for an error code.
QString zipErrorText(const zip_error_t *error)
{
    zip_error_t copy;
    zip_error_init_with_code(&copy, zip_error_code_zip(error));
    QString text = QString::fromUtf8(zip_error_strerror(&copy));
    zip_error_fini(&copy);
    return text;
}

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

// A refusal by the limits: too large when unpacked, a layout that could make it so, or data
// that is not what the archive says it is (damaged).
bool refuseArchive(const QString &archive, const QString &reason, QString &error, ArchiveError &code)
{
    error = QStringLiteral("Refused archive %1: %2").arg(native(archive), reason);
    code = ArchiveError::LimitExceeded;
    return false;
}

// On disk: an NTFS junction is Windows' link to a folder, and QFileInfo::isSymLink() is false for it.
bool isLinkOrJunction(const QFileInfo &info)
{
    return info.isSymLink() || info.isJunction();
}

// Removes what is at path, entering no link or junction (QDir::removeRecursively enters junctions).
bool removePath(const QString &path)
{
    const QFileInfo info(path);
    // A link to a folder, and a junction, is a folder to Windows: DeleteFile refuses it.
    if (isLinkOrJunction(info))
        return QFile::remove(path) || QDir().rmdir(path);
    if (!info.isDir())
        return !info.exists() || QFile::remove(path);
    bool removed = true;
    const QFileInfoList entries =
        QDir(path).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::NoSort);
    for (const QFileInfo &entry : entries)
        removed = removePath(entry.filePath()) && removed;
    return QDir().rmdir(path) && removed;
}

std::function<bool(const QString &, const QString &)> &renameHook()
{
    static std::function<bool(const QString &, const QString &)> hook;
    return hook;
}

std::function<void(int)> &pauseHook()
{
    static std::function<void(int)> hook;
    return hook;
}

// A file or folder to a free name, tried again briefly while Windows refuses it.
bool renameIntoPlace(const QString &from, const QString &to, QString *reason = nullptr)
{
    for (int tries = 1;; ++tries) {
        QFile file(from);
        if (renameHook() ? renameHook()(from, to) : file.rename(to))
            return true;
        if (tries >= RenameAttempts) {
            if (reason)
                *reason = file.errorString();
            return false;
        }
        if (pauseHook())
            pauseHook()(tries);
        else
            QThread::msleep(RenamePause);
    }
}

quint16 le16(const QByteArray &bytes, int at)
{
    return qFromLittleEndian<quint16>(bytes.constData() + at);
}

quint32 le32(const QByteArray &bytes, int at)
{
    return qFromLittleEndian<quint32>(bytes.constData() + at);
}

bool isUtf8(const QByteArray &bytes)
{
    // Qt replaces what is not UTF-8 (overlong forms and surrogates too), so only valid UTF-8
    // comes back as it was.
    return QString::fromUtf8(bytes.constData(), bytes.size()).toUtf8() == bytes;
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

// Each folder on an entry's path is made as it is written, declared or not: a few entries
// with deep paths would make a great many. Counted as a tree of (parent, name), so that each
// name is hashed once, and given up on at the first folder over the limit.
bool foldersWithinLimit(const QVector<Extent> &extents)
{
    QHash<QPair<int, QString>, int> folders;
    for (const Extent &extent : extents) {
        const QStringList parts = extent.name.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        // A folder record's last part is a folder; a file's is not.
        const bool folderRecord = extent.name.endsWith(QLatin1Char('/'));
        const int folderParts = folderRecord ? int(parts.size()) : int(parts.size()) - 1;
        int parent = 0;
        for (int i = 0; i < folderParts; ++i) {
            const QPair<int, QString> key(parent, parts.at(i));
            auto it = folders.constFind(key);
            if (it == folders.constEnd()) {
                if (folders.size() == MaxEntries)
                    return false;
                it = folders.insert(key, folders.size() + 1);
            }
            parent = it.value();
        }
    }
    return true;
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
    // Readers cut a name at its first NUL byte, so "a\0/../x" would read as "a".
    extent.nameHasNul = extent.nameHasNul || storedName.contains('\0');
    extent.dataStart = extent.headerStart + LocalHeaderSize + nameLength + le16(header, 28);
    extent.dataEnd = extent.dataStart + extent.compressedSize;
    if (extent.dataEnd > directoryStart)
        return refuseArchive(archive, name + QLatin1String(" runs past the central directory"), error, code);
    return true;
}

// The end record, before libzip reads anything: an archive that claims more entries than an
// extraction takes on is refused before a directory of that size is built.
bool checkEndRecord(QFile &raw, const QString &archive, QByteArray &end, qint64 &endStart, QString &error,
                    ArchiveError &code)
{
    endStart = findEndRecord(raw, end);
    if (endStart < 0) {
        error = failure(QStringLiteral("Cannot open archive %1").arg(native(archive)),
                        QStringLiteral("it is not a zip archive"));
        return false;
    }
    const int count = le16(end, 10);
    if (count > MaxEntries)
        return refuseArchive(archive, QStringLiteral("it holds %1 entries, more than %2").arg(count).arg(MaxEntries),
                             error, code);
    if (le16(end, 4) != 0 || le16(end, 6) != 0 || le16(end, 8) != count)
        return refuseArchive(archive, QStringLiteral("it spans several disks"), error, code);
    if (qint64(le32(end, 16)) + le32(end, 12) > endStart)
        return refuseArchive(archive, QStringLiteral("its central directory runs past its end"), error, code);
    return true;
}

// An entry's name as libzip decodes it: by the UTF-8 flag (or a Unicode path field), then
// valid UTF-8, else code page 437. libzip takes bytes shaped like UTF-8 for UTF-8 even when
// they are not (an overlong '/'): those are read as code page 437.
QString entryName(zip_t *zip, zip_uint64_t index)
{
    const char *guessed = zip_get_name(zip, index, ZIP_FL_ENC_GUESS);
    const QByteArray bytes(guessed ? guessed : "");
    if (isUtf8(bytes))
        return QString::fromUtf8(bytes);
    const char *strict = zip_get_name(zip, index, ZIP_FL_ENC_STRICT);
    return QString::fromUtf8(strict ? strict : "");
}

// Reads the central directory and the local headers it points to, and holds what they declare
// against the limits, under libzip's names. Nothing of this is libzip's: entries that share
// their data, or declare far more than they hold, unpack to any size an archive likes. Zip64 is
// not read: its archives declare sizes and counts beyond the limits.
bool readLayout(QFile &raw, zip_t *zip, const QByteArray &end, const QString &archive, Layout &layout, QString &error,
                ArchiveError &code)
{
    const int count = le16(end, 10);
    const qint64 directorySize = le32(end, 12);
    const qint64 directoryStart = le32(end, 16);
    const qint64 directoryEnd = directoryStart + directorySize;
    const QString damaged = QStringLiteral("its central directory is damaged");
    if (zip_get_num_entries(zip, 0) != count)
        return refuseArchive(archive, damaged, error, code);

    QVector<Extent> extents;
    extents.reserve(count);
    for (qint64 at = directoryStart; at < directoryEnd;) {
        const QByteArray record = readAt(raw, at, CentralHeaderSize);
        if (extents.size() == count || !record.startsWith(CentralHeaderSignature))
            return refuseArchive(archive, damaged, error, code);
        const int nameLength = le16(record, 28);
        const QByteArray name = readAt(raw, at + CentralHeaderSize, nameLength);
        at += CentralHeaderSize + nameLength + le16(record, 30) + le16(record, 32);
        if (name.size() != nameLength || at > directoryEnd)
            return refuseArchive(archive, damaged, error, code);
        Extent extent;
        extent.name = entryName(zip, zip_uint64_t(extents.size()));
        extent.nulAt = name.indexOf('\0');
        if (extent.nulAt >= 0) {
            extent.nameHasNul = true;
            // libzip reads the NUL as a space; the name is shown as readers see it, up to it.
            const bool utf8 = isUtf8(name.left(extent.nulAt)) && isUtf8(name);
            extent.name.truncate(utf8 ? QString::fromUtf8(name.left(extent.nulAt)).size() : extent.nulAt);
        }
        extent.headerStart = le32(record, 42);
        extent.size = le32(record, 24);
        extent.compressedSize = le32(record, 20);
        extent.method = le16(record, 10);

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
        if (extent.method == StoredMethod && extent.size != extent.compressedSize)
            return refuseArchive(archive, entry + QLatin1String(" is stored under two sizes"), error, code);
        if (!placeEntry(raw, directoryStart, extent, archive, error, code))
            return false;
        extents.append(extent);
    }
    if (extents.size() != count)
        return refuseArchive(archive, damaged, error, code);
    if (!foldersWithinLimit(extents))
        return refuseArchive(archive, QStringLiteral("its names make more than %1 folders").arg(MaxEntries), error,
                             code);

    QVector<int> byHeader(extents.size());
    std::iota(byHeader.begin(), byHeader.end(), 0);
    std::sort(byHeader.begin(), byHeader.end(),
              [&](int a, int b) { return extents.at(a).headerStart < extents.at(b).headerStart; });
    for (int i = 1; i < byHeader.size(); ++i) {
        const Extent &previous = extents.at(byHeader.at(i - 1));
        const Extent &next = extents.at(byHeader.at(i));
        if (next.headerStart < previous.dataEnd)
            return refuseArchive(
                archive, QStringLiteral("the data of entries \"%1\" and \"%2\" overlap").arg(previous.name, next.name),
                error, code);
    }
    layout.entries = extents;
    return true;
}

bool isFolderRecord(const Extent &extent)
{
    return extent.name.endsWith(QLatin1Char('/'));
}

// Every decoded name, the one that is written, for what could land outside the target; and
// every entry's kind, for what is not a plain file or folder.
bool checkEntries(zip_t *zip, const Layout &layout, const QString &archive, QString &error)
{
    for (const Extent &extent : layout.entries) {
        if (extent.nameHasNul) {
            error = refusedEntry(extent.name, archive, QStringLiteral("its stored name holds a NUL byte"));
            return false;
        }
        const QString path = isFolderRecord(extent) ? extent.name.chopped(1) : extent.name;
        if (!IsSafeStoredName(path)) {
            error = refusedEntry(extent.name, archive, QStringLiteral("it would land outside the target folder"));
            return false;
        }
    }
    for (int i = 0; i < layout.entries.size(); ++i) {
        const Extent &extent = layout.entries.at(i);
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(zip, zip_uint64_t(i), 0, &system, &attributes) != 0 ||
            system != ZIP_OPSYS_UNIX)
            continue; // other systems' attributes carry no kind beyond a folder's, which its name gives
        const unsigned int type = (attributes >> 16) & FileTypeMask;
        if (type == SymLinkType) {
            error = refusedEntry(extent.name, archive, QStringLiteral("it is a symbolic link"));
            return false;
        }
        if (type != 0 && type != RegularType && type != FolderType) {
            error = refusedEntry(extent.name, archive, QStringLiteral("it is neither a file nor a folder"));
            return false;
        }
    }
    return true;
}

// The folders and files to write, under their decoded names, each folder before what it
// holds; false when two would have one name.
bool gather(const Layout &layout, const QString &archive, QStringList &folders, QList<Item> &files, QString &error)
{
    QSet<QString> folderSet;
    QSet<QString> fileSet;
    const QString sameName = QStringLiteral("another entry has the same name");
    for (int index = 0; index < layout.entries.size(); ++index) {
        const Extent &extent = layout.entries.at(index);
        const QStringList parts = extent.name.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        const QString path = parts.join(QLatin1Char('/'));
        for (int i = 1; i < parts.size(); ++i)
            folderSet.insert(QStringList(parts.mid(0, i)).join(QLatin1Char('/')));
        if (isFolderRecord(extent)) {
            folderSet.insert(path);
            continue;
        }
        if (fileSet.contains(path)) {
            error = refusedEntry(extent.name, archive, sameName);
            return false;
        }
        fileSet.insert(path);
        files.append({zip_uint64_t(index), extent.size, path});
    }
    for (const Item &item : qAsConst(files)) {
        if (folderSet.contains(item.path)) {
            error = refusedEntry(item.path, archive, sameName);
            return false;
        }
    }
    folders = folderSet.values();
    // A folder sorts before everything below it, which starts with its path.
    folders.sort();
    return true;
}

// buffer, of ChunkSize bytes, is the extraction's one buffer. libzip checks the entry's CRC-32
// as its last bytes are read.
bool writeFile(zip_t *zip, const Layout &layout, const Item &item, const QString &destination, QByteArray &buffer,
               const QString &archive, QString &error, ArchiveError &code)
{
    const QString cannotRead = QStringLiteral("Cannot read entry \"%1\" of %2").arg(item.path, native(archive));
    const QString cannotWrite = QStringLiteral("Cannot write %1").arg(native(destination));
    const quint16 method = layout.entries.at(int(item.index)).method;
    if (method != StoredMethod && method != DeflatedMethod) {
        error = failure(cannotRead, QStringLiteral("its compression method %1 is not supported").arg(method));
        return false;
    }
    const ZipFile in(zip_fopen_index(zip, item.index, 0));
    if (!in) {
        error = failure(cannotRead, QString::fromUtf8(zip_strerror(zip)));
        return false;
    }
    QFile out(destination);
    // NewOnly: never open something that is already there, a link least of all. Unbuffered:
    // each write goes straight to the system, and nothing is left for close() to write (and
    // fail on, unseen).
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
        error = failure(cannotWrite, out.errorString());
        return false;
    }
    const qint64 declared = item.size;
    qint64 total = 0;
    for (;;) {
        // One byte more than is left: an inflate that goes on past the declared size (a header
        // that understates it) is caught before any of that is written.
        const zip_int64_t n =
            zip_fread(in.get(), buffer.data(), zip_uint64_t(std::min(ChunkSize, declared - total + 1)));
        if (n < 0) {
            const int reason = zip_error_code_zip(zip_file_get_error(in.get()));
            if (reason == ZIP_ER_CRC) // spliced or damaged
                return refuseArchive(
                    archive,
                    QStringLiteral("entry \"%1\" is damaged: its data does not match its CRC-32").arg(item.path), error,
                    code);
            if (total < declared && (reason == ZIP_ER_INCONS || reason == ZIP_ER_EOF)) {
                error = failure(cannotRead, QStringLiteral("damaged data, %1 of %2 bytes").arg(total).arg(declared));
            } else {
                error = failure(cannotRead, QString::fromUtf8(zip_file_strerror(in.get())));
            }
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
        for (qint64 at = 0; at < n; at += WriteSize) {
            const qint64 piece = std::min(WriteSize, qint64(n) - at);
            if (out.write(buffer.constData() + at, piece) != piece) {
                error = failure(cannotWrite, out.errorString());
                return false;
            }
        }
        total += n;
    }
    // A short or failed inflate leaves fewer bytes than the entry declares.
    if (total != declared) {
        error = failure(cannotRead, QStringLiteral("damaged data, %1 of %2 bytes").arg(total).arg(declared));
        return false;
    }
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

// Moves the extracted folder to its final place, replacing whatever was there (a folder of an
// earlier extraction, a file or a link, which is removed itself and never followed).
bool moveIntoPlace(const QString &extracted, const QString &destination, QString &error)
{
    const QFileInfo existing(destination);
    QString previous;
    if (existing.exists() || isLinkOrJunction(existing)) {
        previous = extracted + QLatin1String(".old");
        if (QFileInfo(previous).exists() || !renameIntoPlace(destination, previous)) {
            error = QStringLiteral("Cannot move the earlier %1 out of the way").arg(native(destination));
            return false;
        }
    }
    if (!renameIntoPlace(extracted, destination)) {
        if (!previous.isEmpty())
            renameIntoPlace(previous, destination);
        error = QStringLiteral("Cannot move the extracted files to %1").arg(native(destination));
        return false;
    }
    if (!previous.isEmpty())
        removePath(previous);
    return true;
}

// The archive opened by libzip, which checks each local header against its central record and
// refuses names that read alike. An archive that fails that is opened again without, so that
// the layout's own checks can say what is wrong with it; checked keeps why it failed. Empty
// when libzip cannot read it at all.
ZipArchive openZip(const QString &archive, zip_error_t &checked, QString &error, ArchiveError &code)
{
    const QString cannotOpen = QStringLiteral("Cannot open archive %1").arg(native(archive));
    for (const int flags : {ZIP_RDONLY | ZIP_CHECKCONS, ZIP_RDONLY}) {
        zip_error_t opening;
        zip_error_init(&opening);
        zip_source_t *source = OpenFileSource(archive, &opening);
        zip_t *zip = source ? zip_open_from_source(source, flags, &opening) : nullptr;
        if (zip) {
            zip_error_fini(&opening);
            return ZipArchive(zip);
        }
        if (source)
            zip_source_free(source);
        const int reason = zip_error_code_zip(&opening);
        const QString text = zipErrorText(&opening);
        zip_error_fini(&opening);
        if ((flags & ZIP_CHECKCONS) != 0 && source) {
            zip_error_set(&checked, reason, 0);
            continue;
        }
        if (reason == ZIP_ER_NOZIP)
            error = failure(cannotOpen, QStringLiteral("it is not a zip archive"));
        else if (reason == ZIP_ER_INCONS)
            refuseArchive(archive, failure(QStringLiteral("it is damaged"), text), error, code);
        else
            error = failure(cannotOpen, text);
        return ZipArchive();
    }
    return ZipArchive();
}

bool extract(const QString &archive, const QString &target, QString &error, ArchiveError &code)
{
    code = ArchiveError::Failed;
    const QString folderName = QFileInfo(archive).completeBaseName();
    if (!IsSafeComponent(folderName)) {
        error = QStringLiteral("Cannot extract %1: its name gives no folder to extract into").arg(native(archive));
        return false;
    }

    const QString cannotOpen = QStringLiteral("Cannot open archive %1").arg(native(archive));
    QFile raw(archive);
    if (!raw.open(QIODevice::ReadOnly)) {
        error = failure(cannotOpen, raw.errorString());
        return false;
    }
    QByteArray end;
    qint64 endStart = 0;
    if (!checkEndRecord(raw, archive, end, endStart, error, code))
        return false;
    zip_error_t checked;
    zip_error_init(&checked);
    const ZipArchive zip = openZip(archive, checked, error, code);
    // libzip refuses two records of one name; those of files clash in the checks below, and a
    // folder's record twice over is the same folder.
    const int checkedCode = zip_error_code_zip(&checked);
    const QString inconsistent =
        checkedCode == ZIP_ER_OK || checkedCode == ZIP_ER_EXISTS ? QString() : zipErrorText(&checked);
    zip_error_fini(&checked);
    if (!zip)
        return false;
    Layout layout;
    QStringList folders;
    QList<Item> files;
    if (!readLayout(raw, zip.get(), end, archive, layout, error, code) ||
        !checkEntries(zip.get(), layout, archive, error) || !gather(layout, archive, folders, files, error))
        return false;
    // What libzip found that none of the checks above names.
    if (!inconsistent.isEmpty())
        return refuseArchive(archive, failure(QStringLiteral("it is damaged"), inconsistent), error, code);
    const qint64 available = freeSpace(target);
    if (available >= 0 && available < layout.totalSize) {
        error = QStringLiteral("Cannot extract %1: it unpacks to %2 bytes, and %3 has %4 bytes free")
                    .arg(native(archive))
                    .arg(layout.totalSize)
                    .arg(native(target))
                    .arg(available);
        return false;
    }

    // An archive X.zip that holds one folder X (in any letter case) has it as X itself.
    QSet<QString> top;
    for (const QString &folder : qAsConst(folders))
        top.insert(folder.section(QLatin1Char('/'), 0, 0));
    for (const Item &item : qAsConst(files))
        top.insert(item.path.section(QLatin1Char('/'), 0, 0));
    if (top.size() == 1 && folders.value(0).compare(folderName, Qt::CaseInsensitive) == 0) {
        const int strip = folders.first().size() + 1;
        folders.removeFirst();
        for (QString &folder : folders)
            folder = folder.mid(strip);
        for (Item &item : files)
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

    for (const QString &folder : qAsConst(folders)) {
        const QString destination = root + QLatin1Char('/') + folder;
        if (!QDir().mkdir(destination)) {
            error = QStringLiteral("Cannot create folder %1").arg(native(destination));
            return false;
        }
    }
    QByteArray buffer(int(ChunkSize), Qt::Uninitialized);
    for (const Item &item : qAsConst(files)) {
        if (!writeFile(zip.get(), layout, item, root + QLatin1Char('/') + item.path, buffer, archive, error, code))
            return false;
    }

    QFile::setPermissions(root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                    QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    if (!moveIntoPlace(root, target + QLatin1Char('/') + folderName, error))
        return false;
    fresh.setAutoRemove(false);
    return true;
}

// Adds one file under its file name, in UTF-8; libzip flags a name as UTF-8 where it is not
// plain ASCII. Its data is read when the archive is closed.
bool addFile(zip_t *zip, const QString &path, QSet<QString> &added, const QString &archive, QString &error)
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
    if (added.contains(name)) {
        error = QStringLiteral("Cannot add %1 to %2: it holds a file named %3 already")
                    .arg(native(path), native(archive), name);
        return false;
    }
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly)) {
        error = failure(cannotRead, in.errorString());
        return false;
    }
    in.close();
    added.insert(name);
    zip_error_t opening;
    zip_error_init(&opening);
    zip_source_t *source = OpenFileSource(path, &opening);
    if (!source) {
        error = failure(cannotRead, zipErrorText(&opening));
        zip_error_fini(&opening);
        return false;
    }
    zip_error_fini(&opening);
    const zip_int64_t index = zip_file_add(zip, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(source);
        error = failure(cannotWrite, QString::fromUtf8(zip_strerror(zip)));
        return false;
    }
    const auto entry = zip_uint64_t(index);
    if (zip_file_set_external_attributes(zip, entry, 0, ZIP_OPSYS_UNIX, zip_uint32_t(WrittenMode) << 16) != 0 ||
        zip_file_set_mtime(zip, entry, time_t(info.lastModified().toSecsSinceEpoch()), 0) != 0) {
        error = failure(cannotWrite, QString::fromUtf8(zip_strerror(zip)));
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
    // earlier archive of that name as it was. libzip writes beside that file in turn, and puts
    // what it wrote over it as it closes.
    QTemporaryFile out(archive + QLatin1String(".XXXXXX"));
    if (!out.open()) {
        error = failure(cannotWrite, out.errorString());
        return false;
    }
    out.close();
    zip_error_t opening;
    zip_error_init(&opening);
    zip_source_t *source = OpenFileSource(out.fileName(), &opening);
    zip_t *zip = source ? zip_open_from_source(source, ZIP_TRUNCATE, &opening) : nullptr;
    if (!zip) {
        if (source)
            zip_source_free(source);
        error = failure(cannotWrite, zipErrorText(&opening));
        zip_error_fini(&opening);
        return false;
    }
    zip_error_fini(&opening);

    QSet<QString> added;
    for (const QString &path : files) {
        if (!addFile(zip, path, added, archive, error)) {
            zip_discard(zip);
            return false;
        }
    }
    if (zip_close(zip) != 0) {
        error = failure(cannotWrite, QString::fromUtf8(zip_strerror(zip)));
        zip_discard(zip);
        return false;
    }
    out.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    QFile earlier(archive);
    if (QFileInfo(archive).isFile() && !earlier.remove()) {
        error = failure(QStringLiteral("Cannot replace %1").arg(native(archive)), earlier.errorString());
        return false;
    }
    QString reason;
    if (!renameIntoPlace(out.fileName(), archive, &reason)) {
        error = failure(cannotWrite, reason);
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

void SetRenameHooks(std::function<bool(const QString &, const QString &)> rename, std::function<void(int)> pause)
{
    renameHook() = std::move(rename);
    pauseHook() = std::move(pause);
}

} // namespace kelvara::Archive
