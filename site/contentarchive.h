#pragma once

// The archives the community offers for download: a flat .zip holding metadata.xml, the
// content file and its thumbnail. Clients read type, name and thumbnail from metadata.xml
// and expect the files it names beside it.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

namespace KelvaraSite
{

struct ContentMetadata {
    QString type;      // "stamp", "stencil" or "mesh"
    QString name;      // file name of the content inside the archive
    QString thumbnail; // file name of the thumbnail inside the archive, may be empty
    QString title;
    QString author;
};

struct ArchiveEntry {
    QString name;
    QByteArray data;
    QString link = QString(); // a symbolic link to this target when set, as Unix tools store one
};

// How entries are stored: deflated (libzip's default, what the site serves) or as they are.
enum class Compression { Deflate, Store };

// metadata.xml as the site writes it: no white space inside the elements clients read.
QByteArray MetadataXml(const ContentMetadata &metadata);

// The whole archive in memory: metadata.xml first, then the entries in order, each stamped
// with the given time (a fixed one keeps generated archives reproducible). Empty on failure.
QByteArray ContentArchive(const ContentMetadata &metadata, const QList<ArchiveEntry> &entries, const QDateTime &stamp);

// The same for entries that already include their metadata.xml, written in the order given.
QByteArray ZipArchive(const QList<ArchiveEntry> &entries, const QDateTime &stamp,
                      Compression compression = Compression::Deflate);

// The entries of an archive in memory, in its order, each checked against its CRC-32; false
// when it cannot be read whole.
bool ReadZipArchive(const QByteArray &archive, QList<ArchiveEntry> *entries);

// Writes bytes to a file through a save file, so a reader never sees half of it.
bool WriteFileAtomically(const QString &path, const QByteArray &data);

} // namespace KelvaraSite
