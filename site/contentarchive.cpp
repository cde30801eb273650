/*
 * Builds zip archives in memory with libzip, reads them back and puts bytes on disk.
 * ContentArchive sets the XML from MetadataXml before the caller's entries and hands the list to
 * ZipArchive, which writes into a growable buffer and copies the finished bytes out after closing.
 * ReadZipArchive goes the other way, from bytes to entries. The functions share no state, and
 * failure shows as an empty array or as false.
 */
#include "contentarchive.h"

#include <QSaveFile>

#include <zip.h>

namespace KelvaraSite
{

namespace
{
QString xmlText(const QString &text)
{
    // Element text needs the ampersand and angle brackets replaced; the quote entity this also
    // writes is predefined in XML too.
    return text.toHtmlEscaped();
}
} // namespace

QByteArray MetadataXml(const ContentMetadata &metadata)
{
    QString xml = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metadata>\n");
    xml += QStringLiteral("  <type>") + xmlText(metadata.type) + QStringLiteral("</type>\n");
    xml += QStringLiteral("  <name>") + xmlText(metadata.name) + QStringLiteral("</name>\n");
    // An empty thumbnail, title or author leaves its element out, while type and name are written
    // even when empty.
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

QByteArray ZipArchive(const QList<ArchiveEntry> &entries, const QDateTime &stamp, Compression compression)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t *zip = nullptr;
    if (buffer) {
        zip_source_keep(buffer); // read back once the archive is closed
        zip = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
        if (!zip)
            zip_source_free(buffer);
    }
    zip_error_fini(&error);
    if (!zip) {
        // A failed open leaves the source with the caller: the reference added by zip_source_keep
        // went above, this drops the first one. If the buffer was never made, freeing null does
        // nothing.
        zip_source_free(buffer);
        return QByteArray();
    }
    // Each a plain file (or link) of Unix tools: what the site always served.
    // libzip reads the contents as it closes the archive: they are kept until then.
    QList<QByteArray> contents;
    bool ok = true;
    for (const ArchiveEntry &entry : entries) {
        contents.append(entry.link.isEmpty() ? entry.data : entry.link.toUtf8());
        zip_source_t *data =
            zip_source_buffer(zip, contents.last().constData(), zip_uint64_t(contents.last().size()), 0);
        const zip_int64_t index =
            data ? zip_file_add(zip, entry.name.toUtf8().constData(), data, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0) {
            // The archive takes over a source only when zip_file_add succeeds, so here it is still
            // ours to free.
            zip_source_free(data);
            ok = false;
            break;
        }
        // The Unix mode belongs in the upper 16 bits of the attributes: 0100644, a regular file,
        // is 0x81A4 and becomes 0x81A40000.
        const zip_uint32_t mode = entry.link.isEmpty() ? 0100644 : 0120777;
        ok = zip_file_set_external_attributes(zip, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, mode << 16) == 0 &&
             zip_file_set_mtime(zip, zip_uint64_t(index), time_t(stamp.toSecsSinceEpoch()), 0) == 0 &&
             zip_set_file_compression(zip, zip_uint64_t(index),
                                      compression == Compression::Store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) == 0;
        if (!ok)
            break;
    }
    // zip_close does the compressing and writing, so an error may show only here; a failed close
    // leaves the archive open, hence the discard.
    if (!ok || zip_close(zip) != 0) {
        zip_discard(zip);
        zip_source_free(buffer);
        return QByteArray();
    }
    QByteArray bytes;
    zip_stat_t stat;
    if (zip_source_stat(buffer, &stat) == 0 && zip_source_open(buffer) == 0) {
        bytes.resize(int(stat.size));
        if (zip_source_read(buffer, bytes.data(), zip_uint64_t(bytes.size())) != zip_int64_t(bytes.size()))
            bytes.clear();
        zip_source_close(buffer);
    }
    zip_source_free(buffer);
    return bytes;
}

// Appends to the list without clearing it; after a failure the entries read before the bad one
// stay in it. A link comes back as a plain entry whose data is its target.
bool ReadZipArchive(const QByteArray &archive, QList<ArchiveEntry> *entries)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_buffer_create(archive.constData(), zip_uint64_t(archive.size()), 0, &error);
    zip_t *zip = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
    zip_error_fini(&error);
    if (!zip) {
        zip_source_free(source);
        return false;
    }
    bool ok = true;
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    for (zip_int64_t i = 0; ok && i < count; ++i) {
        zip_stat_t stat;
        // The limit of 1 GiB keeps the size within int for the cast below.
        zip_file_t *file = zip_stat_index(zip, zip_uint64_t(i), 0, &stat) == 0 && stat.size < (1u << 30)
                               ? zip_fopen_index(zip, zip_uint64_t(i), 0)
                               : nullptr;
        if (!file) {
            ok = false;
            break;
        }
        QByteArray data(int(stat.size), Qt::Uninitialized);
        char past = 0;
        // Read to its end, where libzip checks the CRC-32.
        ok = zip_fread(file, data.data(), zip_uint64_t(data.size())) == zip_int64_t(data.size()) &&
             zip_fread(file, &past, 1) == 0;
        zip_fclose(file);
        if (ok)
            entries->append({QString::fromUtf8(zip_get_name(zip, zip_uint64_t(i), ZIP_FL_ENC_GUESS)), data});
    }
    zip_discard(zip);
    return ok;
}

bool WriteFileAtomically(const QString &path, const QByteArray &data)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // QSaveFile remembers a failed write and makes commit() return false, which leaves an existing
    // file as it was.
    file.write(data);
    return file.commit();
}

} // namespace KelvaraSite
