/*
 * Works out which archive bytes a download gets for an item, and the validators that go with them.
 * Current answers from the revisions kept by slug, or else reads the archive file and takes its
 * digests from a cache by path. Revise rebuilds the archive from the file with a mark of the new
 * number and stores the result, which Current returns from then on. m_reviseMutex is held for a
 * whole revision and taken before m_mutex, which guards the two maps. The bytes are shared and
 * constant, so a version already handed out stays intact when a newer one replaces it.
 */
#include "archiveversions.h"

#include "contentarchive.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QMap>
#include <QXmlStreamReader>

#include <algorithm>

namespace KelvaraSite
{

namespace
{

QDateTime wholeSeconds(const QDateTime &time)
{
    // HTTP dates carry no fractions; with milliseconds left in, a Last-Modified that a client
    // sends back would compare as older than the archive.
    return QDateTime::fromSecsSinceEpoch(time.toSecsSinceEpoch(), Qt::UTC);
}

struct Digests {
    std::string etag, reprDigest;
};

// Both from one hash of the bytes, made once per version.
Digests digests(const QByteArray &bytes)
{
    const QByteArray sha256 = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
    return {'"' + sha256.toHex().left(16).toStdString() + '"', "sha-256=:" + sha256.toBase64().toStdString() + ':'};
}

void fill(QImage &image, const QRect &rect, int grey)
{
    // Clipping lets the mark run over the edge of a tiny picture; without an overlap the loops do
    // nothing.
    const QRect area = rect.intersected(image.rect());
    const QColor colour(grey, grey, grey);
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            image.setPixelColor(x, y, colour);
}

// Eight cells on a grey band along the top edge, white for the set bits of the revision
// number: each revision looks unlike the one before, and stays grey-scale.
std::optional<QByteArray> markedPicture(const QByteArray &data, int revision)
{
    QBuffer input;
    input.setData(data);
    input.open(QIODevice::ReadOnly);
    QImageReader reader(&input);
    const QByteArray format = reader.format();
    QImage image = reader.read();
    if (image.isNull())
        return std::nullopt;
    // setPixelColor cannot write to pictures with a colour table, so these formats are converted
    // first, a grey one to plain grey-scale.
    if (image.format() == QImage::Format_Indexed8 || image.format() == QImage::Format_Mono ||
        image.format() == QImage::Format_MonoLSB)
        image = image.convertToFormat(image.isGrayscale() ? QImage::Format_Grayscale8 : QImage::Format_ARGB32);
    // For a 512 x 512 picture the cell is 512 / 24 = 21 and the gap 5, so the band is 213 wide and
    // 31 high, and the cells start at x = 10, 36, 62 and so on. Bit 0 is leftmost: revision 5 has
    // the first and third cell white.
    const int cell = std::max(2, std::min(image.width(), image.height()) / 24);
    const int gap = std::max(1, cell / 4);
    const QRect band(gap, gap, 8 * cell + 9 * gap, cell + 2 * gap);
    fill(image, band, 128);
    for (int bit = 0; bit < 8; ++bit)
        fill(image, QRect(band.x() + gap + bit * (cell + gap), band.y() + gap, cell, cell),
             (revision >> bit) & 1 ? 255 : 0);

    QByteArray bytes;
    QBuffer output(&bytes);
    output.open(QIODevice::WriteOnly);
    QImageWriter writer(&output, format);
    if (format == "jpeg" || format == "jpg")
        writer.setQuality(95); // for PNG the quality is the compression: leave it as it is
    if (!writer.write(image))
        return std::nullopt;
    return bytes;
}

struct Names {
    QString content, thumbnail;
};

Names metadataNames(const QByteArray &xml)
{
    Names names;
    QXmlStreamReader reader(xml);
    // Going on at "metadata" steps into it, so its children come next. Other elements are skipped
    // whole, or a "name" nested in one would be taken for the content's.
    while (reader.readNextStartElement()) {
        if (reader.name() == QLatin1String("metadata"))
            continue;
        if (reader.name() == QLatin1String("name"))
            names.content = reader.readElementText();
        else if (reader.name() == QLatin1String("thumbnail"))
            names.thumbnail = reader.readElementText();
        else
            reader.skipCurrentElement();
    }
    return names;
}

QByteArray revisedArchive(const QByteArray &original, Kind kind, int revision, const QDateTime &stamp,
                          std::string *error)
{
    QList<ArchiveEntry> read;
    if (!ReadZipArchive(original, &read)) {
        *error = "the archive cannot be read";
        return QByteArray();
    }
    QMap<QString, QByteArray> files;
    for (const ArchiveEntry &entry : qAsConst(read)) {
        if (entry.name.contains(QLatin1Char('/'))) {
            *error = "the archive is not flat";
            return QByteArray();
        }
        files.insert(entry.name, entry.data);
    }
    const Names names = metadataNames(files.value(QStringLiteral("metadata.xml")));
    if (names.content.isEmpty() || !files.contains(names.content)) {
        *error = "the archive's metadata.xml names no file of the archive";
        return QByteArray();
    }

    QByteArray &content = files[names.content];
    if (kind != Kind::Mesh) {
        if (const std::optional<QByteArray> marked = markedPicture(content, revision))
            content = *marked;
    } else if (names.content.endsWith(QLatin1String(".obj"), Qt::CaseInsensitive)) {
        // The line break keeps the comment from joining the mesh's last line. A mesh file of
        // another type is left unmarked.
        if (!content.isEmpty() && !content.endsWith('\n'))
            content += '\n';
        content += "# revision " + QByteArray::number(revision) + '\n';
    }
    if (files.contains(names.thumbnail) && names.thumbnail != names.content)
        if (const std::optional<QByteArray> marked = markedPicture(files.value(names.thumbnail), revision))
            files[names.thumbnail] = *marked;

    // The order the site writes: metadata.xml, the content, its thumbnail, then anything else.
    QList<ArchiveEntry> entries;
    // take() removes what it returns, so the loop below adds just the leftovers, and a thumbnail
    // that is also the content goes in once.
    for (const QString &name : {QStringLiteral("metadata.xml"), names.content, names.thumbnail})
        if (files.contains(name))
            entries.append({name, files.take(name)});
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        entries.append({it.key(), it.value()});
    QByteArray bytes = ZipArchive(entries, stamp);
    if (bytes.isEmpty())
        *error = "the revised archive cannot be written";
    return bytes;
}

} // namespace

std::optional<ArchiveVersion> ArchiveVersions::Current(const SiteItem &item)
{
    {
        // The lock ends with this block because fromFile takes the same mutex, which is not
        // recursive.
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto revised = m_revised.find(item.slug);
        if (revised != m_revised.end())
            return revised->second;
    }
    std::string error;
    return fromFile(item, &error);
}

std::optional<ArchiveVersion> ArchiveVersions::fromFile(const SiteItem &item, std::string *error)
{
    QFile file(item.archivePath);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = "the archive file cannot be read";
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    ArchiveVersion version;
    version.lastModified = wholeSeconds(file.fileTime(QFileDevice::FileModificationTime));
    version.bytes = std::make_shared<const std::string>(bytes.toStdString());
    std::lock_guard<std::mutex> lock(m_mutex);
    FileTag &tag = m_fileTags[item.archivePath];
    // The file is read on each call, but hashed only when its path is new or its size or time has
    // changed.
    if (tag.etag.empty() || tag.size != bytes.size() || tag.modified != version.lastModified) {
        const Digests made = digests(bytes);
        tag = {bytes.size(), version.lastModified, made.etag, made.reprDigest};
    }
    version.etag = tag.etag;
    version.reprDigest = tag.reprDigest;
    return version;
}

std::optional<ArchiveVersion> ArchiveVersions::Revise(const SiteItem &item, std::string *error)
{
    std::lock_guard<std::mutex> revising(m_reviseMutex);
    const std::optional<ArchiveVersion> previous = Current(item);
    // Revisions start from the file and not from the previous version, so marks do not pile up:
    // revision 3 of a mesh holds one comment line, not three.
    const std::optional<ArchiveVersion> file = fromFile(item, error);
    if (!previous || !file)
        return std::nullopt;
    ArchiveVersion next;
    next.revision = previous->revision + 1;
    // Two revisions within one second would otherwise share a date: if the previous one says
    // 12:00:05 and it is still 12:00:05, this one says 12:00:06.
    next.lastModified = std::max(wholeSeconds(QDateTime::currentDateTimeUtc()), previous->lastModified.addSecs(1));
    const QByteArray bytes =
        revisedArchive(QByteArray::fromStdString(*file->bytes), item.kind, next.revision, next.lastModified, error);
    if (bytes.isEmpty())
        return std::nullopt;
    next.bytes = std::make_shared<const std::string>(bytes.toStdString());
    // Equal bytes would give an equal ETag, and clients could not tell the new version from the
    // old.
    if (*next.bytes == *previous->bytes) {
        *error = "the revision came out the same as the version before";
        return std::nullopt;
    }
    const Digests made = digests(bytes);
    next.etag = made.etag;
    next.reprDigest = made.reprDigest;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_revised[item.slug] = next;
    return next;
}

std::optional<std::int64_t> ArchiveVersions::RevisedSize(const std::string &slug) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto revised = m_revised.find(slug);
    if (revised == m_revised.end())
        return std::nullopt;
    return std::int64_t(revised->second.bytes->size());
}

} // namespace KelvaraSite
