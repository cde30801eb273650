#pragma once

// Zip archives as ordinary tools write and read them, through libzip: entries deflated (or
// stored) under their names in UTF-8, symbolic links as Unix tools store them. Layouts no
// tool writes are crafted byte by byte instead (craftedzip.h).

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>

#include <zip.h>

#include <memory>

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
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_error_fini(&error);
    if (!buffer)
        return QByteArray();
    zip_source_keep(buffer); // read back after the archive is closed
    zip_error_init(&error);
    zip_t *zip = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    zip_error_fini(&error);
    if (!zip) {
        zip_source_free(buffer);
        zip_source_free(buffer);
        return QByteArray();
    }
    // libzip reads the contents as it closes the archive.
    QList<QByteArray> contents;
    bool ok = true;
    for (const File &file : files) {
        contents.append(file.link.isEmpty() ? file.data : file.link.toUtf8());
        zip_source_t *data =
            zip_source_buffer(zip, contents.last().constData(), zip_uint64_t(contents.last().size()), 0);
        const zip_int64_t index = data ? zip_file_add(zip, file.name.toUtf8().constData(), data, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0) {
            zip_source_free(data);
            ok = false;
            break;
        }
        const zip_uint32_t mode = file.link.isEmpty() ? 0100644 : 0120777;
        const QDateTime stamp = options.stamp.isValid() ? options.stamp : QDateTime::currentDateTime();
        ok =
            zip_file_set_external_attributes(zip, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, mode << 16) == 0 &&
            zip_file_set_mtime(zip, zip_uint64_t(index), time_t(stamp.toSecsSinceEpoch()), 0) == 0 &&
            zip_set_file_compression(zip, zip_uint64_t(index), options.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) == 0;
        if (!ok)
            break;
    }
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

// Each entry's name and content, in the archive's order; false when libzip cannot read it all
// (a CRC-32 that does not match among the rest).
inline bool read(const QByteArray &archive, QList<QPair<QString, QByteArray>> *entries)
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
    const std::unique_ptr<zip_t, void (*)(zip_t *)> closer(zip, zip_discard);
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        if (zip_stat_index(zip, zip_uint64_t(i), 0, &stat) != 0)
            return false;
        zip_file_t *file = zip_fopen_index(zip, zip_uint64_t(i), 0);
        if (!file)
            return false;
        QByteArray data(int(stat.size), Qt::Uninitialized);
        // One more byte than declared: the read ends there, which checks the CRC-32.
        QByteArray rest(1, Qt::Uninitialized);
        const bool ok = zip_fread(file, data.data(), zip_uint64_t(data.size())) == zip_int64_t(data.size()) &&
                        zip_fread(file, rest.data(), 1) == 0;
        zip_fclose(file);
        if (!ok)
            return false;
        entries->append({QString::fromUtf8(zip_get_name(zip, zip_uint64_t(i), ZIP_FL_ENC_GUESS)), data});
    }
    return true;
}

} // namespace ZipFiles
