#pragma once

// Zip archives as ordinary tools write and read them, through the site's libzip writer and
// reader: entries deflated (or stored) under their names in UTF-8, symbolic links as Unix
// tools store them. Layouts no tool writes are crafted byte by byte instead (craftedzip.h).

#include "contentarchive.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>

namespace ZipFiles
{

struct File {
    QString name;
    QByteArray data;
    QString link; // a symbolic link to this target when set; data is not used then
};

struct Options {
    bool deflate = true;
    QDateTime stamp; // every entry's modification time; invalid: now
};

// The archive of files in the order given, in memory; empty when libzip failed.
inline QByteArray write(const QList<File> &files, const Options &options = {})
{
    QList<KelvaraSite::ArchiveEntry> entries;
    for (const File &file : files)
        entries.append({file.name, file.data, file.link});
    return KelvaraSite::ZipArchive(entries, options.stamp.isValid() ? options.stamp : QDateTime::currentDateTime(),
                                   options.deflate ? KelvaraSite::Compression::Deflate
                                                   : KelvaraSite::Compression::Store);
}

// Each entry's name and content, in the archive's order; false when libzip cannot read it all
// (a CRC-32 that does not match among the rest).
inline bool read(const QByteArray &archive, QList<QPair<QString, QByteArray>> *entries)
{
    QList<KelvaraSite::ArchiveEntry> read;
    if (!KelvaraSite::ReadZipArchive(archive, &read))
        return false;
    for (const KelvaraSite::ArchiveEntry &entry : qAsConst(read))
        entries->append({entry.name, entry.data});
    return true;
}

} // namespace ZipFiles
