/*
 * Builds the download archives in memory and writes files in one step. ContentArchive turns the
 * metadata into an XML entry, puts it before the caller's entries and passes the joined list to
 * ZipArchive. A failure there comes back as an empty array, so callers must test for that before
 * saving the bytes.
 */
#include "contentarchive.h"

#include <QIODevice> // KArchive's headers use it without including it

#include <KZip>

#include <QBuffer>
#include <QSaveFile>

namespace KelvaraSite
{

namespace
{
QString xmlText(const QString &text)
{
    // Without the escaping, a title such as "Salt & Stone" would make metadata.xml malformed.
    return text.toHtmlEscaped();
}
} // namespace

QByteArray MetadataXml(const ContentMetadata &metadata)
{
    QString xml = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metadata>\n");
    xml += QStringLiteral("  <type>") + xmlText(metadata.type) + QStringLiteral("</type>\n");
    xml += QStringLiteral("  <name>") + xmlText(metadata.name) + QStringLiteral("</name>\n");
    if (!metadata.thumbnail.isEmpty())
        xml += QStringLiteral("  <thumbnail>") + xmlText(metadata.thumbnail) + QStringLiteral("</thumbnail>\n");
    if (!metadata.title.isEmpty())
        xml += QStringLiteral("  <title>") + xmlText(metadata.title) + QStringLiteral("</title>\n");
    if (!metadata.author.isEmpty())
        xml += QStringLiteral("  <author>") + xmlText(metadata.author) + QStringLiteral("</author>\n");
    xml += QStringLiteral("</metadata>\n");
    return xml.toUtf8();
}

QByteArray ContentArchive(const ContentMetadata &metadata, const QList<ArchiveEntry> &entries, const QDateTime &stamp)
{
    return ZipArchive(QList<ArchiveEntry>{{QStringLiteral("metadata.xml"), MetadataXml(metadata)}} + entries, stamp);
}

QByteArray ZipArchive(const QList<ArchiveEntry> &entries, const QDateTime &stamp)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    KZip zip(&buffer);
    if (!zip.open(QIODevice::WriteOnly))
        return QByteArray();
    zip.setCompression(KZip::DeflateCompression);
    const QString none;
    bool ok = true;
    for (const ArchiveEntry &entry : entries)
        ok = ok && zip.writeFile(entry.name, entry.data, 0100644, none, none, stamp, stamp, stamp);
    // Closing comes first in the expression so that it runs even after a failed entry. It also
    // writes the zip's central directory, without which the bytes are no readable archive.
    ok = zip.close() && ok;
    return ok ? bytes : QByteArray();
}

bool WriteFileAtomically(const QString &path, const QByteArray &data)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The result needs no check here: a save file remembers a write error, and commit() then
    // returns false.
    file.write(data);
    return file.commit();
}

} // namespace KelvaraSite
