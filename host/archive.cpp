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
#include <QMap>
#include <QScopedPointer>
#include <QSet>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThread>
#include <QVector>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <functional>

namespace kelvara::Archive
{

namespace
{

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
constexpr quint16 Utf8NameFlag = 0x0800; // bit 11 of the general-purpose flags

// The upper half of code page 437, which the zip format prescribes for names without the
// UTF-8 flag.
const ushort Cp437UpperHalf[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// One entry as the central directory declares it, placed by its local header.
struct Extent {
    QString name; // as the central directory has it, decoded; up to a NUL byte when it holds one
    qint64 headerStart = 0;
    qint64 dataStart = 0;
    qint64 dataEnd = 0; // past the compressed data
    qint64 size = 0;    // unpacked
    qint64 compressedSize = 0;
    bool nameHasNul = false; // in the central directory or the local header
    qint64 nameAt = 0;       // where the name lies in the central directory
    int nameLength = 0;
    int localNameLength = 0;
};

// What the central directory declares.
struct Layout {
    QVector<Extent> entries;     // by local header start, the order they are stored in
    QHash<qint64, int> byHeader; // index in entries, by local header start
    qint64 totalSize = 0;
};

// A file to write, under its decoded name.
struct Item {
    const KArchiveFile *file;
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

// A stored name as the zip format has it: UTF-8 when flagged so or when it is valid UTF-8 (as
// most tools write it, unflagged), else code page 437. KZip takes the system's code page
// instead, which on Windows garbles the UTF-8 names of the site's archives.
QString decodeName(const QByteArray &bytes, quint16 flags)
{
    if ((flags & Utf8NameFlag) != 0 || isUtf8(bytes))
        return QString::fromUtf8(bytes.constData(), bytes.size());
    QString name(bytes.size(), Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i) {
        const auto byte = quint8(bytes.at(i));
        name[i] = QChar(byte < 0x80 ? ushort(byte) : Cp437UpperHalf[byte - 0x80]);
    }
    return name;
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
    // Readers cut a name at its first NUL byte, so "a\0/../x" would read as "a".
    extent.nameHasNul = extent.nameHasNul || storedName.contains('\0');
    extent.localNameLength = nameLength;
    extent.dataStart = extent.headerStart + LocalHeaderSize + nameLength + le16(header, 28);
    extent.dataEnd = extent.dataStart + extent.compressedSize;
    if (extent.dataEnd > directoryStart)
        return refuseArchive(archive, name + QLatin1String(" runs past the central directory"), error, code);
    return true;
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
        extent.name = decodeName(name, le16(record, 8));
        const int nul = extent.name.indexOf(QChar(0));
        if (nul >= 0) {
            extent.nameHasNul = true;
            extent.name.truncate(nul);
        }
        extent.nameAt = at + CentralHeaderSize;
        extent.nameLength = nameLength;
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
    if (!foldersWithinLimit(extents))
        return refuseArchive(archive, QStringLiteral("its names make more than %1 folders").arg(MaxEntries), error,
                             code);

    std::sort(extents.begin(), extents.end(),
              [](const Extent &a, const Extent &b) { return a.headerStart < b.headerStart; });
    for (int i = 1; i < extents.size(); ++i) {
        if (extents.at(i).headerStart < extents.at(i - 1).dataEnd)
            return refuseArchive(archive,
                                 QStringLiteral("the data of entries \"%1\" and \"%2\" overlap")
                                     .arg(extents.at(i - 1).name, extents.at(i).name),
                                 error, code);
    }
    for (int i = 0; i < extents.size(); ++i)
        layout.byHeader.insert(extents.at(i).headerStart, i);
    layout.entries = extents;
    return true;
}

bool isFolderRecord(const Extent &extent)
{
    return extent.name.endsWith(QLatin1Char('/'));
}

// Every decoded name, the one that is written, for what could land outside the target.
bool checkNames(const Layout &layout, const QString &archive, QString &error)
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
    return true;
}

// Names of plain ASCII to give KZip in place of real ones: any two differ, and none is "." or
// "..", a path or one of the names taken at the start.
class StandIns
{
public:
    explicit StandIns(const QSet<QString> &taken = {}) : m_taken(taken) {}

    // The next free name of length characters; empty when every one is taken.
    QString Next(int length)
    {
        static const char characters[] =
            "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!#$%&'()+,-;=@[]^_`{}~";
        constexpr quint64 Base = sizeof(characters) - 1;
        for (quint64 &n = m_next[length];; ++n) {
            QString name(length, QLatin1Char(characters[0]));
            quint64 rest = n;
            for (int i = length - 1; i >= 0 && rest > 0; --i, rest /= Base)
                name[i] = QLatin1Char(characters[rest % Base]);
            if (rest > 0)
                return QString();
            if (!m_taken.contains(name)) {
                m_taken.insert(name);
                return name;
            }
        }
    }

private:
    QSet<QString> m_taken;
    QHash<int, quint64> m_next; // by length, where to go on looking
};

// The archive as KZip is to read it: every name in the central directory and the local
// headers replaced by a stand-in. KZip decodes names in the system's code page and keeps one
// of those it decodes alike; with stand-ins its tree holds every record, by local header, and
// what is written goes under the decoded names.
class NameOverlay : public QIODevice
{
public:
    NameOverlay(QFile &file, QMap<qint64, QByteArray> patches) : m_file(file), m_patches(std::move(patches)) {}

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_file.size(); }

protected:
    // Opened unbuffered: pos() is where this read starts.
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 start = pos();
        // QFile seeks the system's file even to where it is: a call per read saved.
        if (m_file.pos() != start && !m_file.seek(start))
            return -1;
        const qint64 n = m_file.read(data, maxSize);
        if (n <= 0)
            return n;
        // The names never overlap: only the last one starting before the range can reach into it.
        auto it = m_patches.upperBound(start);
        if (it != m_patches.begin())
            --it;
        for (; it != m_patches.end() && it.key() < start + n; ++it) {
            const qint64 from = std::max(start, it.key());
            const qint64 to = std::min(start + n, it.key() + it.value().size());
            if (from < to)
                std::memcpy(data + (from - start), it.value().constData() + (from - it.key()), size_t(to - from));
        }
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QFile &m_file;
    const QMap<qint64, QByteArray> m_patches; // by offset in the file
};

// A stand-in for every record's name, folders still ending in '/'; false when there are too
// many names of one length to give each its own.
bool standInNames(const Layout &layout, const QString &archive, QMap<qint64, QByteArray> &patches, QString &error)
{
    StandIns standIns;
    for (const Extent &extent : layout.entries) {
        const bool folder = isFolderRecord(extent);
        const QString standIn = standIns.Next(extent.nameLength - (folder ? 1 : 0));
        if (standIn.isEmpty()) {
            error = QStringLiteral("Cannot extract %1: too many of its entries have names %2 bytes long")
                        .arg(native(archive))
                        .arg(extent.nameLength);
            return false;
        }
        const QByteArray bytes = folder ? standIn.toLatin1() + '/' : standIn.toLatin1();
        patches.insert(extent.nameAt, bytes);
        // KZip pairs a record with its local header by name.
        if (extent.localNameLength == extent.nameLength)
            patches.insert(extent.headerStart + LocalHeaderSize, bytes);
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

// KZip reads the archive on its own: every file it would unpack must be one the layout holds
// (once), where the layout has it, or what was held against the limits is not what is written.
bool matchesLayout(const KZipFileEntry *entry, const Extent &extent)
{
    return extent.dataStart == entry->position() && extent.size == entry->size() &&
           extent.compressedSize == entry->compressedSize();
}

// What a walk of KZip's tree gathers and checks against.
struct Walk {
    const QString &archive;
    const Layout &layout;
    QHash<qint64, const KArchiveFile *> files; // the files met so far, by local header start
    QString &error;
    ArchiveError &code;
};

// Walks KZip's tree for what it would unpack; false at the first entry that is not a plain
// file or folder, or not the one the layout holds. Its names are stand-ins: a file is named
// by its record.
bool collect(const KArchiveDirectory *dir, const QString &prefix, Walk &walk)
{
    const QStringList names = dir->entries();
    for (const QString &name : names) {
        const KArchiveEntry *entry = dir->entry(name);
        QString path = prefix.isEmpty() ? name : prefix + QLatin1Char('/') + name;
        if (!entry) {
            walk.error = refusedEntry(path, walk.archive, QStringLiteral("it would land outside the target folder"));
            return false;
        }
        int index = -1;
        if (entry->isFile()) {
            index = walk.layout.byHeader.value(static_cast<const KZipFileEntry *>(entry)->headerStart(), -1);
            if (index >= 0)
                path = walk.layout.entries.at(index).name;
        }
        if (isSymLink(entry)) {
            walk.error = refusedEntry(path, walk.archive, QStringLiteral("it is a symbolic link"));
            return false;
        }
        if (entry->isDirectory()) {
            if (!collect(static_cast<const KArchiveDirectory *>(entry), path, walk))
                return false;
        } else if (entry->isFile()) {
            const auto *zipEntry = static_cast<const KZipFileEntry *>(entry);
            if (index < 0 || walk.files.contains(zipEntry->headerStart()) ||
                !matchesLayout(zipEntry, walk.layout.entries.at(index)))
                return refuseArchive(
                    walk.archive, QStringLiteral("entry \"%1\" is not where its central directory puts it").arg(path),
                    walk.error, walk.code);
            walk.files.insert(zipEntry->headerStart(), zipEntry);
        } else {
            walk.error = refusedEntry(path, walk.archive, QStringLiteral("it is neither a file nor a folder"));
            return false;
        }
    }
    return true;
}

// The folders and files to write, under their decoded names, each folder before what it
// holds; false when two would have one name, or KZip did not read a file the layout holds.
bool gather(Walk &walk, QStringList &folders, QList<Item> &files)
{
    QSet<QString> folderSet;
    QSet<QString> fileSet;
    const QString sameName = QStringLiteral("another entry has the same name");
    for (const Extent &extent : walk.layout.entries) {
        const QStringList parts = extent.name.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        const QString path = parts.join(QLatin1Char('/'));
        const bool folder = isFolderRecord(extent);
        for (int i = 1; i < parts.size(); ++i)
            folderSet.insert(QStringList(parts.mid(0, i)).join(QLatin1Char('/')));
        if (folder) {
            folderSet.insert(path);
            continue;
        }
        const KArchiveFile *file = walk.files.value(extent.headerStart);
        if (!file)
            return refuseArchive(
                walk.archive,
                QStringLiteral("entry \"%1\" is not where its central directory puts it").arg(extent.name), walk.error,
                walk.code);
        if (fileSet.contains(path)) {
            walk.error = refusedEntry(extent.name, walk.archive, sameName);
            return false;
        }
        fileSet.insert(path);
        files.append({file, path});
    }
    for (const Item &item : qAsConst(files)) {
        if (folderSet.contains(item.path)) {
            walk.error = refusedEntry(item.path, walk.archive, sameName);
            return false;
        }
    }
    folders = folderSet.values();
    // A folder sorts before everything below it, which starts with its path.
    folders.sort();
    return true;
}

// buffer, of ChunkSize bytes, is the extraction's one buffer.
bool writeFile(const Item &item, const QString &destination, QByteArray &buffer, const QString &archive, QString &error,
               ArchiveError &code)
{
    const KArchiveFile *file = item.file;
    const QString cannotRead = QStringLiteral("Cannot read entry \"%1\" of %2").arg(item.path, native(archive));
    const QString cannotWrite = QStringLiteral("Cannot write %1").arg(native(destination));
    QScopedPointer<QIODevice> in(file->createDevice());
    if (!in || !in->isOpen()) {
        error = failure(cannotRead, in ? in->errorString() : QString());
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
    const qint64 declared = file->size();
    qint64 total = 0;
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
        for (qint64 at = 0; at < n; at += WriteSize) {
            const qint64 piece = std::min(WriteSize, n - at);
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
    if (!readLayout(raw, archive, layout, error, code) || !checkNames(layout, archive, error))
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

    QMap<qint64, QByteArray> patches;
    if (!standInNames(layout, archive, patches, error))
        return false;
    NameOverlay overlay(raw, patches);
    KZip zip(&overlay);
    if (!overlay.open(QIODevice::ReadOnly | QIODevice::Unbuffered) || !zip.open(QIODevice::ReadOnly)) {
        error = failure(cannotOpen, zip.errorString());
        return false;
    }

    Walk walk{archive, layout, {}, error, code};
    QStringList folders;
    QList<Item> files;
    if (!collect(zip.directory(), QString(), walk) || !gather(walk, folders, files))
        return false;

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
        if (!writeFile(item, root + QLatin1Char('/') + item.path, buffer, archive, error, code))
            return false;
    }

    QFile::setPermissions(root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                    QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    if (!moveIntoPlace(root, target + QLatin1Char('/') + folderName, error))
        return false;
    fresh.setAutoRemove(false);
    return true;
}

// The names of an archive being written. KZip encodes a name with QFile::encodeName, in the
// system's code page on Windows, and never flags it as UTF-8: it is given an ASCII stand-in
// of the name's length in UTF-8 instead, and the name goes over it once KZip is done.
struct Names {
    explicit Names(const QSet<QString> &files) : standIns(files) {}
    QSet<QString> added;                // file names, of the files added so far
    StandIns standIns;                  // none is the name of a file
    QHash<QByteArray, QByteArray> real; // the UTF-8 name by its stand-in
};

bool patchHeader(QFile &file, qint64 flagsAt, quint16 flags, qint64 nameAt, const QByteArray &name)
{
    char bytes[2];
    qToLittleEndian(flags, bytes);
    return file.seek(flagsAt) && file.write(bytes, 2) == 2 && file.seek(nameAt) && file.write(name) == name.size();
}

// Flags every entry's name as UTF-8, in its central record and its local header, and puts the
// real names over their stand-ins (of the same length: nothing moves).
bool markUtf8(const QString &path, const QHash<QByteArray, QByteArray> &real, QString &reason)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite)) {
        reason = file.errorString();
        return false;
    }
    const QString unreadable = QStringLiteral("the archive as written cannot be read back");
    QByteArray end;
    if (findEndRecord(file, end) < 0) {
        reason = unreadable;
        return false;
    }
    const qint64 directoryStart = le32(end, 16);
    const qint64 directoryEnd = directoryStart + le32(end, 12);
    for (qint64 at = directoryStart; at < directoryEnd;) {
        const QByteArray record = readAt(file, at, CentralHeaderSize);
        if (!record.startsWith(CentralHeaderSignature)) {
            reason = unreadable;
            return false;
        }
        const int nameLength = le16(record, 28);
        const QByteArray stored = readAt(file, at + CentralHeaderSize, nameLength);
        const qint64 local = le32(record, 42);
        const QByteArray header = readAt(file, local, LocalHeaderSize);
        if (stored.size() != nameLength || !header.startsWith(LocalHeaderSignature) || le16(header, 26) != nameLength ||
            readAt(file, local + LocalHeaderSize, nameLength) != stored) {
            reason = unreadable;
            return false;
        }
        const QByteArray name = real.value(stored, stored);
        if (!patchHeader(file, at + 8, quint16(le16(record, 8) | Utf8NameFlag), at + CentralHeaderSize, name) ||
            !patchHeader(file, local + 6, quint16(le16(header, 6) | Utf8NameFlag), local + LocalHeaderSize, name)) {
            reason = file.errorString();
            return false;
        }
        at += CentralHeaderSize + nameLength + le16(record, 30) + le16(record, 32);
    }
    if (!file.flush()) {
        reason = file.errorString();
        return false;
    }
    return true;
}

// Adds one file under its file name.
bool addFile(KZip &zip, const QString &path, Names &names, const QString &archive, QString &error)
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
    if (names.added.contains(name)) {
        error = QStringLiteral("Cannot add %1 to %2: it holds a file named %3 already")
                    .arg(native(path), native(archive), name);
        return false;
    }
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly)) {
        error = failure(cannotRead, in.errorString());
        return false;
    }
    names.added.insert(name);
    QString stored = name;
    if (std::any_of(name.cbegin(), name.cend(), [](QChar c) { return c.unicode() >= 0x80; })) {
        const QByteArray utf8 = name.toUtf8();
        stored = names.standIns.Next(utf8.size());
        if (stored.isEmpty()) {
            error = failure(cannotWrite, QStringLiteral("too many files with names of %1 bytes").arg(utf8.size()));
            return false;
        }
        names.real.insert(stored.toLatin1(), utf8);
    }
    const QDateTime modified = info.lastModified();
    if (!zip.prepareWriting(stored, QString(), QString(), in.size(), 0100644, modified, modified, modified)) {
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

    QSet<QString> fileNames;
    for (const QString &path : files)
        fileNames.insert(QFileInfo(path).fileName());
    Names names(fileNames);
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
    QString reason;
    if (!markUtf8(out.fileName(), names.real, reason)) {
        error = failure(cannotWrite, reason);
        return false;
    }
    out.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    QFile earlier(archive);
    if (QFileInfo(archive).isFile() && !earlier.remove()) {
        error = failure(QStringLiteral("Cannot replace %1").arg(native(archive)), earlier.errorString());
        return false;
    }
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
