/*
 * Takes a user's picture, and for a mesh the zip beside it, checks them and turns them into an
 * item with a preview, a thumbnail and a download archive, kept in a numbered folder. Add does its
 * checking, scaling and writing without the lock; it takes m_mutex only to reserve a number and to
 * append the finished item. Files go into a ".part" folder that is renamed once complete, then
 * load reads the item back, as the constructor does at start. m_items and m_nextId are the shared
 * state, and Items and Find hand out copies made under the lock.
 */
#include "uploadstore.h"

#include "contentarchive.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopedPointer>
#include <QtEndian>

#include <zip.h>

#include <algorithm>
#include <memory>

namespace KelvaraSite
{

namespace
{

// Both sizes are pixels and bound the longer side, because the scaling in Add keeps the aspect
// ratio.
constexpr int PreviewSize = 512;
constexpr int ThumbnailSize = 128;
// Folders and passed-over entries count too, but only up to the mesh: one found among the first
// 256 entries is taken however many follow it.
constexpr int MaxArchiveEntries = 256;

QString q(const std::string &text)
{
    return QString::fromStdString(text);
}

// Encodes in memory, since the thumbnail's bytes are needed twice: as an archive entry and as a
// file of its own.
QByteArray png(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The text after the last dot, without the dot: "Rock.OBJ" gives "obj". A name with no dot and one
// ending in a dot both give an empty string, which callers take as having no suffix.
std::string lowerSuffix(const std::string &name)
{
    const size_t dot = name.rfind('.');
    std::string suffix = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    // The unsigned char parameter matters: std::tolower is undefined for the negative values a
    // plain char can hold.
    std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return suffix;
}

// Only the last suffix goes, so "a.tar.gz" becomes "a.tar". A name whose only dot comes first is
// kept whole, or nothing would be left of it.
std::string stem(const std::string &name)
{
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// "holiday.photo" -> "Holiday photo"
std::string titleFrom(const std::string &name)
{
    std::string title;
    for (char c : stem(name)) {
        const char s = (c == '_' || c == '-' || c == '.') ? ' ' : c;
        // Drops a separator at the start or right after another, so "_my__rock-02.png" ends up as
        // "My rock 02".
        if (s == ' ' && (title.empty() || title.back() == ' '))
            continue;
        title += s;
    }
    while (!title.empty() && title.back() == ' ')
        title.pop_back();
    // The cut counts bytes. Add passes names that are already plain ASCII, so it cannot split a
    // character.
    if (title.size() > 80)
        title.resize(80);
    // Reached when the stem held nothing but separators, as in "___.png".
    if (title.empty())
        return "Untitled";
    title[0] = char(std::toupper(static_cast<unsigned char>(title[0])));
    return title;
}

// Lower-case letters and digits joined by single underscores, about 40 characters at most:
// "Old--Oak_2.png" gives "old_oak_2".
std::string slugPart(const std::string &name)
{
    std::string part;
    for (char c : stem(name)) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u))
            part += char(std::tolower(u));
        else if (!part.empty() && part.back() != '_')
            part += '_';
        if (part.size() >= 40)
            break;
    }
    while (!part.empty() && part.back() == '_')
        part.pop_back();
    // The fallback may repeat between uploads; what keeps slugs apart is the number Add puts in
    // front.
    return part.empty() ? "upload" : part;
}

// libpng sets aside what a chunk declares before it finds the bytes missing: a few hundred bytes
// that declare a 1 GiB text chunk cost the site a gigabyte for a second. False when the bytes
// are a PNG with a chunk that runs past their end; anything else is left to the decoder.
bool pngChunksFit(const QByteArray &bytes)
{
    static const QByteArray signature("\x89PNG\r\n\x1a\n", 8);
    if (!bytes.startsWith(signature))
        return true;
    qint64 pos = signature.size();
    while (bytes.size() - pos >= 8) {
        // Held in 64 bits, so that adding 12 to a declared length near 4 GiB cannot wrap around
        // and pass the test below.
        const qint64 length = qFromBigEndian<quint32>(bytes.constData() + pos);
        // Length and type, the data, and the CRC.
        if (length + 12 > bytes.size() - pos)
            return false;
        // Bytes after the end chunk are not looked at.
        if (bytes.mid(int(pos) + 4, 4) == "IEND")
            return true;
        pos += length + 12;
    }
    // Fewer than eight bytes are left, too few to declare another chunk. Whether a file without
    // its end chunk is acceptable is the decoder's decision.
    return true;
}

// The first mesh file of an uploaded archive, read with its declared size as the bound, so a
// deflate bomb cannot make us inflate more than we accept.
struct MeshFile {
    // The last path component as the archive spells it; Add still has to pass it through
    // SafeFileName.
    std::string name;
    QByteArray data;
};

// Folders below the archive's top a mesh may lie in.
constexpr int MaxMeshDepth = 4;

// In the archive's order, the first file named .obj or .kvl no more than MaxMeshDepth folders
// deep; links are passed over.
std::optional<MeshFile> findMesh(const QByteArray &archive, std::string *error)
{
    zip_error_t opening;
    zip_error_init(&opening);
    // The 0 tells libzip not to free the buffer: it is borrowed, so the archive's bytes must
    // outlive the zip handle.
    zip_source_t *source = zip_source_buffer_create(archive.constData(), zip_uint64_t(archive.size()), 0, &opening);
    zip_t *zip = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &opening) : nullptr;
    zip_error_fini(&opening);
    if (!zip) {
        // libzip takes over the source only when opening succeeds; after a failure it is still
        // ours to free. A null source is accepted here.
        zip_source_free(source);
        // The error text stays empty, so Add answers with its general message that there is no
        // .obj or .kvl file.
        return std::nullopt;
    }
    const std::unique_ptr<zip_t, void (*)(zip_t *)> closer(zip, zip_discard);
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = zip_uint64_t(i);
        if (i + 1 > MaxArchiveEntries) {
            *error = "The mesh archive holds too many files.";
            return std::nullopt;
        }
        const QString name = QString::fromUtf8(zip_get_name(zip, index, ZIP_FL_ENC_GUESS));
        const QStringList parts = name.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        // "a/b/c/d/rock.obj" has five parts, thus four folders, and is still accepted; one folder
        // more and it is skipped. A trailing slash marks a folder entry.
        if (name.endsWith(QLatin1Char('/')) || parts.isEmpty() || parts.size() - 1 > MaxMeshDepth)
            continue;
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        // Archives made on Unix keep the file mode in the upper 16 bits of the attributes; 0120000
        // under the type mask is a symbolic link, whose data is a target path and not a mesh.
        if (zip_file_get_external_attributes(zip, index, 0, &system, &attributes) == 0 && system == ZIP_OPSYS_UNIX &&
            ((attributes >> 16) & 0170000) == 0120000)
            continue;
        const std::string suffix = lowerSuffix(parts.last().toStdString());
        if (suffix != "obj" && suffix != "kvl")
            continue;
        zip_stat_t stat;
        // The first mesh by name decides: if it is empty or too large the search ends here and
        // later ones are not tried. The bound also keeps the size within the int used for the
        // buffer.
        if (zip_stat_index(zip, index, 0, &stat) != 0 || stat.size == 0 ||
            stat.size > zip_uint64_t(UploadStore::MaxFileBytes)) {
            *error = "The mesh in the archive is empty or too large.";
            return std::nullopt;
        }
        zip_file_t *file = zip_fopen_index(zip, index, 0);
        if (!file) {
            *error = "The mesh archive cannot be read.";
            return std::nullopt;
        }
        // One byte more than declared, then to the end, where libzip checks the CRC-32.
        QByteArray data(int(stat.size) + 1, Qt::Uninitialized);
        const zip_int64_t n = zip_fread(file, data.data(), zip_uint64_t(data.size()));
        char past = 0;
        // With 100 bytes declared, 101 were asked for and exactly 100 must have come: fewer means
        // cut-off data, 101 a declaration that was too low. The second read gives 0 at a proper
        // end and -1 when the checksum does not match.
        const bool whole = n == zip_int64_t(stat.size) && zip_fread(file, &past, 1) == 0;
        zip_fclose(file);
        if (!whole) {
            *error = "The mesh archive is damaged.";
            return std::nullopt;
        }
        data.chop(1);
        return MeshFile{parts.last().toStdString(), data};
    }
    return std::nullopt;
}

} // namespace

UploadStore::UploadStore(const QString &root) : m_folder(root + QStringLiteral("/uploads"))
{
    const QDir folder(m_folder);
    const QStringList entries = folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : entries) {
        bool numeric = false;
        const int id = name.toInt(&numeric);
        if (!numeric)
            continue; // a half-written upload of an earlier run
        // Counted before load, so a folder that fails to load still keeps its number: with an
        // unreadable "7" on disk the next upload gets at least 8 and does not collide with it.
        m_nextId = std::max(m_nextId, id + 1);
        if (auto item = load(folder.filePath(name)))
            m_items.push_back(*item);
    }
    // Folder names arrive in text order, with "10" before "2". Sorting by number restores upload
    // order; std::stoi stops at the dash in "u12-old_oak", and load has made sure that a digit
    // follows the 'u'.
    std::sort(m_items.begin(), m_items.end(), [](const SiteItem &a, const SiteItem &b) {
        return std::stoi(a.slug.substr(1)) < std::stoi(b.slug.substr(1));
    });
}

// Rebuilds an item from its folder, for the constructor and for Add alike. Gives nothing when
// item.json is missing or its kind or slug is unusable.
std::optional<SiteItem> UploadStore::load(const QString &folder) const
{
    QFile file(folder + QStringLiteral("/item.json"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Text that does not parse gives an empty object, whose empty slug is turned away below.
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    const std::optional<Kind> kind = KindFromTypeWord(object.value(QLatin1String("kind")).toString().toStdString());
    SiteItem item;
    item.slug = object.value(QLatin1String("slug")).toString().toStdString();
    if (!kind || !IsSlug(item.slug) || item.slug.size() < 2 || item.slug[0] != 'u' ||
        !std::isdigit(static_cast<unsigned char>(item.slug[1])))
        return std::nullopt;
    item.kind = *kind;
    item.title = object.value(QLatin1String("title")).toString().toStdString();
    item.author = object.value(QLatin1String("author")).toString().toStdString();
    item.description = object.value(QLatin1String("description")).toString().toStdString();
    item.fileName = object.value(QLatin1String("file")).toString().toStdString();
    item.published = object.value(QLatin1String("published")).toString().toStdString();
    // The paths are derived from the folder and not read from item.json, so the record stays valid
    // if the root folder moves.
    item.archivePath = folder + QLatin1Char('/') + q(item.slug) + QStringLiteral(".zip");
    item.previewPath = folder + QStringLiteral("/preview.png");
    item.thumbnailPath = folder + QStringLiteral("/thumbnail.png");
    item.archiveSize = QFileInfo(item.archivePath).size();
    item.uploaded = true;
    return item;
}

std::string UploadStore::SafeFileName(const std::string &received)
{
    // Both separators count, as a client may send a Windows path: "C:\art\Rock.png" is reduced to
    // "Rock.png".
    const size_t slash = received.find_last_of("/\\");
    const std::string last = slash == std::string::npos ? received : received.substr(slash + 1);
    std::string name;
    for (char c : last) {
        const unsigned char u = static_cast<unsigned char>(c);
        // std::isalnum depends on the locale, hence the extra limit to ASCII. Replacement goes
        // byte by byte, so a two-byte UTF-8 letter becomes two underscores.
        name += (std::isalnum(u) && u < 128) || c == '.' || c == '_' || c == '-' ? c : '_';
    }
    // Without its leading dots a name such as ".." becomes empty; callers must be ready for that
    // and supply a name of their own.
    const size_t first = name.find_first_not_of('.');
    name = first == std::string::npos ? std::string() : name.substr(first);
    if (name.size() > 100) {
        const std::string suffix = lowerSuffix(name);
        // Shortens the front and keeps the suffix: 120 characters ending in ".png" become the
        // first 96 plus ".png", 100 in all. A suffix longer than 19 characters is given up,
        // leaving the first 80.
        name = name.substr(0, 100 - std::min<size_t>(suffix.size() + 1, 20)) +
               (suffix.empty() || suffix.size() > 19 ? std::string() : '.' + suffix);
    }
    return name;
}

UploadStore::Outcome UploadStore::Add(Kind kind, const std::string &user, const httplib::MultipartFormData &image,
                                      const httplib::MultipartFormData *meshArchive)
{
    Outcome outcome;
    if (image.content.empty() || std::int64_t(image.content.size()) > MaxFileBytes) {
        outcome.status = 413;
        outcome.message = "The image is empty or larger than 32 MB.";
        if (image.content.empty())
            outcome.status = 400;
        return outcome;
    }

    // The picture must really be one, whatever type the request declared for it.
    const QByteArray imageBytes = QByteArray::fromStdString(image.content);
    if (!pngChunksFit(imageBytes)) {
        outcome.status = 415;
        outcome.message = "The file is not an image the site can read.";
        return outcome;
    }
    QBuffer imageBuffer;
    imageBuffer.setData(imageBytes);
    imageBuffer.open(QIODevice::ReadOnly);
    QImageReader reader(&imageBuffer);
    // Comes from the image header, so the pixel limit applies before any decoding takes memory.
    // 9000 by 4000 just passes at 36 million pixels.
    const QSize size = reader.size();
    if (!reader.canRead() || !size.isValid() || qint64(size.width()) * size.height() > MaxImagePixels) {
        outcome.status = 415;
        outcome.message = size.isValid() ? "The image is too large." : "The file is not an image the site can read.";
        return outcome;
    }
    // Asked for before read(), because the reader may report no format once the image has been
    // read.
    const QByteArray format = reader.format();
    const QImage picture = reader.read();
    if (picture.isNull()) {
        outcome.status = 415;
        outcome.message = "The file is not an image the site can read.";
        return outcome;
    }

    std::string imageName = SafeFileName(image.filename);
    // The detected format supplies a missing suffix: a PNG sent as "photo" is stored as
    // "photo.png", one without a usable name as "image.png".
    if (imageName.empty() || lowerSuffix(imageName).empty())
        imageName = (imageName.empty() ? std::string("image") : imageName) + '.' + format.toStdString();

    // Stays empty for stamps and stencils, even if a mesh archive was sent along; the later steps
    // choose their branch by it.
    std::optional<MeshFile> mesh;
    if (kind == Kind::Mesh) {
        if (!meshArchive || meshArchive->content.empty()) {
            outcome.status = 400;
            outcome.message = "A mesh upload needs the mesh archive (part g) beside its preview image.";
            return outcome;
        }
        if (std::int64_t(meshArchive->content.size()) > MaxFileBytes) {
            outcome.status = 413;
            outcome.message = "The mesh archive is larger than 32 MB.";
            return outcome;
        }
        // Wraps the request's bytes without copying them, which holds only as long as meshArchive
        // does.
        const QByteArray zipBytes =
            QByteArray::fromRawData(meshArchive->content.data(), int(meshArchive->content.size()));
        std::string error;
        mesh = findMesh(zipBytes, &error);
        if (!mesh) {
            outcome.status = 415;
            outcome.message = error.empty() ? "The mesh archive holds no .obj or .kvl file." : error;
            return outcome;
        }
        mesh->name = SafeFileName(mesh->name);
        // Sanitizing can take the suffix away: ".obj" passes findMesh, then loses its leading dot
        // and is just "obj".
        if (mesh->name.empty() || lowerSuffix(mesh->name).empty())
            mesh->name = "mesh.obj";
    }

    int id;
    {
        // Reserving the number under the lock gives simultaneous uploads different folders. A
        // number whose upload fails later is not handed out again in this run.
        std::lock_guard<std::mutex> lock(m_mutex);
        id = m_nextId++;
    }
    const std::string contentName = mesh ? mesh->name : imageName;
    SiteItem item;
    item.kind = kind;
    item.slug = 'u' + std::to_string(id) + '-' + slugPart(contentName);
    item.title = titleFrom(contentName);
    item.author = user;
    item.fileName = contentName;
    item.published = QDateTime::currentDateTimeUtc().date().toString(Qt::ISODate).toStdString();
    item.description = kind == Kind::Mesh ? "Uploaded from Kelvara with its preview image." : "Uploaded from Kelvara.";
    item.uploaded = true;

    // The preview is only ever shrunk, while the thumbnail is always scaled: a 16 by 16 picture
    // keeps its size here but gets a 128 by 128 thumbnail.
    const QImage preview = picture.width() > PreviewSize || picture.height() > PreviewSize
                               ? picture.scaled(PreviewSize, PreviewSize, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                               : picture;
    const QByteArray thumbnail =
        png(picture.scaled(ThumbnailSize, ThumbnailSize, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    const std::string thumbnailName = "th_" + item.slug + ".png";
    // Two archive entries of one name would overwrite each other when unpacked.
    std::string lowerImageName = imageName;
    std::transform(lowerImageName.begin(), lowerImageName.end(), lowerImageName.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    // The first comparison ignores case because some file systems do. Slug and title were made
    // earlier and keep the name without the prefix.
    if (lowerImageName == "metadata.xml" || imageName == thumbnailName) {
        imageName = "upload-" + imageName;
        if (!mesh)
            item.fileName = imageName;
    }
    const std::string archivedName = mesh ? mesh->name : imageName;
    QList<ArchiveEntry> entries;
    if (mesh)
        entries.append({q(mesh->name), mesh->data});
    else
        entries.append({q(imageName), imageBytes});
    entries.append({q(thumbnailName), thumbnail});
    const ContentMetadata metadata{q(TypeWord(kind)), q(archivedName), q(thumbnailName), q(item.title), q(user)};
    const QByteArray archive = ContentArchive(metadata, entries, QDateTime::currentDateTimeUtc());

    // Written into a folder of its own and renamed into place, so a listing never sees half an item.
    const QString finalFolder = m_folder + QLatin1Char('/') + QString::number(id);
    const QString partFolder = finalFolder + QStringLiteral(".part");
    // A run that ended while writing number 7 leaves "7.part", which the constructor does not
    // count, so 7 can come up again and has to start empty.
    QDir(partFolder).removeRecursively();
    const QDir part(partFolder);
    // From here on each step runs only if those before it succeeded, and one cleanup below serves
    // them all.
    bool ok = !archive.isEmpty() && QDir().mkpath(partFolder + QStringLiteral("/received"));
    ok = ok && WriteFileAtomically(part.filePath(QStringLiteral("received/") + q(imageName)), imageBytes);
    if (mesh && meshArchive) {
        std::string archiveName = SafeFileName(meshArchive->filename);
        // Both files go into "received", where an archive named like the picture would overwrite
        // it.
        if (archiveName.empty() || archiveName == imageName)
            archiveName = "mesh-archive.zip";
        ok = ok && WriteFileAtomically(part.filePath(QStringLiteral("received/") + q(archiveName)),
                                       QByteArray::fromStdString(meshArchive->content));
    }
    ok = ok && WriteFileAtomically(part.filePath(QStringLiteral("preview.png")), png(preview));
    ok = ok && WriteFileAtomically(part.filePath(QStringLiteral("thumbnail.png")), thumbnail);
    ok = ok && WriteFileAtomically(part.filePath(q(item.slug) + QStringLiteral(".zip")), archive);
    const QJsonObject record{{QStringLiteral("kind"), q(TypeWord(kind))},
                             {QStringLiteral("slug"), q(item.slug)},
                             {QStringLiteral("title"), q(item.title)},
                             {QStringLiteral("author"), q(user)},
                             {QStringLiteral("description"), q(item.description)},
                             {QStringLiteral("file"), q(archivedName)},
                             {QStringLiteral("published"), q(item.published)}};
    ok = ok && WriteFileAtomically(part.filePath(QStringLiteral("item.json")), QJsonDocument(record).toJson());
    ok = ok && QDir().rename(partFolder, finalFolder);
    if (!ok) {
        QDir(partFolder).removeRecursively();
        outcome.status = 500;
        outcome.message = "The upload could not be stored.";
        return outcome;
    }

    // Read back from disk, so the item listed now is the one a restart would load.
    std::optional<SiteItem> stored = load(finalFolder);
    if (!stored) {
        outcome.status = 500;
        outcome.message = "The upload could not be stored.";
        return outcome;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_items.push_back(*stored);
    outcome.status = 200;
    outcome.item = *stored;
    return outcome;
}

std::vector<SiteItem> UploadStore::Items(Kind kind) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<SiteItem> items;
    // New items are appended, so walking backwards gives the newest first.
    for (auto it = m_items.rbegin(); it != m_items.rend(); ++it)
        if (it->kind == kind)
            items.push_back(*it);
    return items;
}

// Compares the whole slug: "u12" alone does not find "u12-old_oak".
std::optional<SiteItem> UploadStore::Find(const std::string &slug) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const SiteItem &item : m_items)
        if (item.slug == slug)
            return item;
    return std::nullopt;
}

} // namespace KelvaraSite
