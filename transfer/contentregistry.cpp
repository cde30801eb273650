#include "contentregistry.h"

#include "core/community.h"
#include "core/environment.h"
#include "core/filenames.h"
#include "core/logging.h"

#include <kelvara/kernel.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QSaveFile>
#include <QUrl>

namespace Hivora
{

namespace
{

const char RegistryFileName[] = "registry.json";

QString Key(const char *name)
{
    return QLatin1String(name);
}

// Unknown content is registered too; a name that is no kind at all is not an entry.
bool KindFromName(const QString &name, ContentKind *kind)
{
    for (ContentKind known : {ContentKind::Stamp, ContentKind::Stencil, ContentKind::Mesh, ContentKind::Unknown}) {
        if (ContentKindName(known) == name) {
            *kind = known;
            return true;
        }
    }
    return false;
}

// Of a few thousand bytes at most: a UTF-16 unit is at most three bytes of UTF-8.
bool FitsField(const QString &text)
{
    return text.size() <= ContentRegistry::MaxFieldSize / 3 || text.toUtf8().size() <= ContentRegistry::MaxFieldSize;
}

QJsonObject ToJson(const InstalledItem &item)
{
    QJsonObject object;
    object.insert(Key("sources"), QJsonArray::fromStringList(item.sources));
    object.insert(Key("kind"), ContentKindName(item.kind));
    object.insert(Key("name"), item.name);
    object.insert(Key("files"), QJsonArray::fromStringList(item.files));
    object.insert(Key("size"), double(item.size));
    object.insert(Key("sha256"), item.sha256);
    object.insert(Key("etag"), item.etag);
    object.insert(Key("lastModified"), item.lastModified);
    object.insert(Key("installedAt"), item.installedAt.toUTC().toString(Qt::ISODate));
    if (item.updateAvailable)
        object.insert(Key("updateAvailable"), true);
    return object;
}

enum class Entry { Valid, Invalid, OverBounds };

// Sources as the file has them; the registry turns them into its kept form.
Entry FromJson(const QJsonObject &object, int version, InstalledItem *item)
{
    const QJsonArray files = object.value(Key("files")).toArray();
    if (files.size() > ContentRegistry::MaxFilesPerItem)
        return Entry::OverBounds;
    if (version == 1) {
        item->sources << object.value(Key("source")).toString();
    } else {
        const QJsonArray sources = object.value(Key("sources")).toArray();
        if (sources.size() > ContentRegistry::MaxSourcesPerItem)
            return Entry::OverBounds;
        for (const auto &source : sources)
            item->sources << source.toString();
    }
    const QString kind = object.value(Key("kind")).toString();
    item->name = object.value(Key("name")).toString();
    for (const auto &file : files)
        item->files << file.toString();
    item->size = qint64(object.value(Key("size")).toDouble());
    item->sha256 = object.value(Key("sha256")).toString();
    item->etag = object.value(Key("etag")).toString();
    item->lastModified = object.value(Key("lastModified")).toString();
    const QString installedAt = object.value(Key("installedAt")).toString();
    for (const QString &text : {kind, item->name, item->sha256, item->etag, item->lastModified, installedAt}) {
        if (!FitsField(text))
            return Entry::OverBounds;
    }
    for (const QStringList *texts : {&item->files, &item->sources}) {
        for (const QString &text : *texts) {
            if (!FitsField(text))
                return Entry::OverBounds;
        }
    }
    item->installedAt = QDateTime::fromString(installedAt, Qt::ISODate).toUTC();
    item->updateAvailable = object.value(Key("updateAvailable")).toBool();
    const bool valid = KindFromName(kind, &item->kind) && !item->sources.isEmpty() &&
                       !item->sources.contains(QString()) && !item->files.isEmpty() && !item->files.contains(QString());
    return valid ? Entry::Valid : Entry::Invalid;
}

// Where a listed file lies against the kind folders of one Downloaded folder.
enum class Place {
    Inside,  // a regular file in a kind folder (or a folder of it), no link on the way
    Missing, // would be inside, but is not there (nor a folder on its way)
    Outside, // anywhere else, or reached through a link or junction, or not a file
};

// Decides, for the files of a registry, whether they may be deleted. Paths are compared as
// written below the Downloaded folder (which may itself be reached through a link, as a home
// folder often is); below it every step must be a real folder, so that a link planted
// there (or a ".." a link would turn elsewhere) never takes a deletion outside.
class Confinement
{
public:
    explicit Confinement(const QString &downloaded)
    {
        if (downloaded.isEmpty())
            return;
        const QFileInfo root(downloaded);
        m_roots << QDir::cleanPath(root.absoluteFilePath());
        const QString canonical = root.canonicalFilePath();
        if (!canonical.isEmpty() && !m_roots.contains(canonical))
            m_roots << canonical;
    }

    Place Locate(const QString &path)
    {
        if (m_roots.isEmpty() || !QDir::isAbsolutePath(path))
            return Place::Outside;
        const QString clean = QDir::cleanPath(path);
        QString root;
        for (const QString &candidate : qAsConst(m_roots)) {
            if (clean.startsWith(candidate + QLatin1Char('/'))) {
                root = candidate;
                break;
            }
        }
        if (root.isEmpty())
            return Place::Outside;
        const QStringList parts = clean.mid(root.size() + 1).split(QLatin1Char('/'));
        // Installation places files in a kind folder and its thumbnail folder; anything deeper
        // in a kind folder is the user's own arrangement, and as much the content's.
        if (parts.size() < 2 || !IsKindFolder(parts.first()))
            return Place::Outside;
        const QString folder = clean.left(clean.lastIndexOf(QLatin1Char('/')));
        const Place around = FolderPlace(root, parts.mid(0, parts.size() - 1), folder);
        if (around != Place::Inside)
            return around;
        const QFileInfo file(clean);
        if (IsLinkOrJunction(file))
            return Place::Outside;
        if (!file.exists())
            return Place::Missing;
        return file.isFile() ? Place::Inside : Place::Outside;
    }

private:
    static bool IsKindFolder(const QString &name)
    {
        for (ContentKind kind : {ContentKind::Stamp, ContentKind::Stencil, ContentKind::Mesh, ContentKind::Unknown}) {
            if (name == ContentKindFolder(kind))
                return true;
        }
        return false;
    }

    // Every registry names the same few folders: each is looked at once.
    Place FolderPlace(const QString &root, const QStringList &steps, const QString &folder)
    {
        const auto known = m_folders.constFind(folder);
        if (known != m_folders.constEnd())
            return known.value();
        Place place = Place::Inside;
        QString path = root;
        for (const QString &step : steps) {
            path += QLatin1Char('/') + step;
            const QFileInfo info(path);
            if (IsLinkOrJunction(info) || (info.exists() && !info.isDir())) {
                place = Place::Outside;
                break;
            }
            if (!info.exists()) {
                place = Place::Missing;
                break;
            }
        }
        m_folders.insert(folder, place);
        return place;
    }

    QStringList m_roots;
    QHash<QString, Place> m_folders;
};

// Which files of the item removal may delete, and which it must leave.
void RemoveConfined(Confinement &confinement, const InstalledItem &item, const QStringList &keep)
{
    for (const QString &file : item.files) {
        if (keep.contains(file))
            continue;
        switch (confinement.Locate(file)) {
        case Place::Inside:
            QFile::remove(file);
            break;
        case Place::Missing:
            break;
        case Place::Outside:
            qCWarning(lcTransfer) << "ContentRegistry: not removing" << file << "outside the content folders";
            break;
        }
    }
}

// The removal calls are newer than the framework's first release: an older host lacks them
// and sees the removal at its next start, through the content listing.
void CallIfThere(QObject *target, const char *method, const QString &path)
{
    // indexOfMethod wants the full signature, such as "RemoveTrayItem(QString)", while
    // invokeMethod below takes the bare name.
    const QByteArray signature = QByteArray(method) + "(QString)";
    if (!target || target->metaObject()->indexOfMethod(signature.constData()) < 0)
        return;
    QMetaObject::invokeMethod(target, method, Q_ARG(QString, path));
}

} // namespace

ContentRegistry::ContentRegistry(const QString &path) : ContentRegistry(path, Community::Host()) {}

ContentRegistry::ContentRegistry(const QString &path, const QString &communityHost)
    : m_path(path), m_communityHost(communityHost)
{
}

QString ContentRegistry::KeptSource(const QString &address) const
{
    return KeptSource(address, m_communityHost);
}

QString ContentRegistry::KeptSource(const QString &address, const QString &communityHost)
{
    // Most addresses of a large registry are elsewhere or kept already: no parsing for them.
    if (communityHost.isEmpty() || !address.contains(communityHost, Qt::CaseInsensitive))
        return address;
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative())
        return address;
    const auto bare = [](QString name) {
        name = name.toLower();
        if (name.endsWith(QLatin1Char('.')))
            name.chop(1);
        return name;
    };
    if (bare(url.host()) != bare(communityHost))
        return address;
    // The user name and fragment go too: neither names the archive.
    const QString kept =
        url.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment | QUrl::FullyEncoded);
    return kept.startsWith(QLatin1Char('/')) ? kept : QLatin1Char('/') + kept;
}

QUrl ContentRegistry::SourceUrl(const QString &kept, const QUrl &home)
{
    const QUrl url(kept);
    return url.isRelative() ? home.resolved(url) : url;
}

QUrl ContentRegistry::SourceUrl(const QString &kept)
{
    return SourceUrl(kept, QUrl(Community::HomeUrl()));
}

QString ContentRegistry::DefaultPath()
{
    Environment *environment = Environment::Current();
    const QString downloaded = environment ? environment->Directory(DirectoryKind::Downloaded) : QString();
    return downloaded.isEmpty() ? QString() : downloaded + QLatin1Char('/') + QLatin1String(RegistryFileName);
}

bool ContentRegistry::Load()
{
    m_items.clear();
    m_bySource.clear();
    m_byDigest.clear();
    m_lastUpdateCheck = QDateTime();
    m_error.clear();
    QFile file(m_path);
    if (m_path.isEmpty() || !file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        m_error = file.errorString();
        qCWarning(lcTransfer) << "ContentRegistry: cannot read" << m_path << m_error << "- starting empty";
        return false;
    }
    // Checked before anything is read: a planted file of gigabytes costs nothing.
    if (file.size() > MaxFileSize)
        return SetAside(file, QStringLiteral("larger than %1 bytes").arg(MaxFileSize));
    QJsonParseError parse{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parse);
    const int version = document.isObject() ? document.object().value(Key("version")).toInt() : 0;
    if (version != 1 && version != FormatVersion)
        return SetAside(file, parse.error != QJsonParseError::NoError ? parse.errorString()
                                                                      : QStringLiteral("not a registry"));

    const QJsonObject root = document.object();
    const QJsonArray entries = root.value(Key("items")).toArray();
    if (entries.size() > MaxItems)
        return SetAside(file, QStringLiteral("more than %1 items").arg(MaxItems));
    const QString lastUpdateCheck = root.value(Key("lastUpdateCheck")).toString();
    if (!FitsField(lastUpdateCheck))
        return SetAside(file, QStringLiteral("a text longer than %1 bytes").arg(MaxFieldSize));
    m_lastUpdateCheck = QDateTime::fromString(lastUpdateCheck, Qt::ISODate);
    m_bySource.reserve(entries.size());
    Confinement confinement(Folder());
    bool dropped = false;
    QStringList outside;
    for (const auto &value : entries) {
        InstalledItem item;
        const Entry entry = FromJson(value.toObject(), version, &item);
        if (entry == Entry::OverBounds)
            return SetAside(file,
                            QStringLiteral("an item beyond the bounds of %1 files, %2 sources and %3 bytes a text")
                                .arg(MaxFilesPerItem)
                                .arg(MaxSourcesPerItem)
                                .arg(MaxFieldSize));
        if (entry == Entry::Invalid) {
            dropped = true;
            continue;
        }
        // An address names one item, the first that has it.
        QStringList sources;
        for (const QString &source : qAsConst(item.sources)) {
            const QString kept = KeptSource(source);
            if (!sources.contains(kept) && !m_bySource.contains(kept))
                sources << kept;
        }
        if (sources.size() != item.sources.size())
            dropped = true;
        item.sources = sources;
        if (item.sources.isEmpty()) {
            dropped = true;
            continue;
        }
        bool confined = true;
        bool vanished = false;
        for (int i = 0; i < item.files.size() && confined; ++i) {
            const Place place = confinement.Locate(item.files.at(i));
            confined = place != Place::Outside;
            // Removed behind our back: the item is gone for the host too. A thumbnail may go.
            vanished = vanished || (i == 0 && place == Place::Missing);
        }
        if (!confined) {
            outside << item.Source();
            continue;
        }
        if (vanished) {
            dropped = true;
            continue;
        }
        Append(item);
    }
    // Written by hand or planted: left as it is, for whoever wants to look, until the next
    // save; told once, however many there are.
    if (!outside.isEmpty())
        qCWarning(lcTransfer) << "ContentRegistry: ignoring" << outside.size()
                              << "items naming files outside the content folders in" << m_path << "- the first from"
                              << outside.first();
    if (dropped)
        Save();
    return true;
}

bool ContentRegistry::SetAside(QFile &file, const QString &reason)
{
    m_items.clear();
    m_bySource.clear();
    m_byDigest.clear();
    m_lastUpdateCheck = QDateTime();
    m_error = reason;
    qCWarning(lcTransfer) << "ContentRegistry: damaged" << m_path << m_error << "- starting empty";
    // Kept aside for whoever wants to look; the next save starts the registry afresh.
    const QString aside = m_path + QStringLiteral(".damaged");
    QFile::remove(aside);
    file.close();
    QFile::copy(m_path, aside);
    return false;
}

QString ContentRegistry::Folder() const
{
    return m_path.isEmpty() ? QString() : QFileInfo(m_path).absolutePath();
}

bool ContentRegistry::Save()
{
    QJsonArray items;
    for (const InstalledItem &item : qAsConst(m_items))
        items.append(ToJson(item));
    QJsonObject root;
    root.insert(Key("version"), FormatVersion);
    if (m_lastUpdateCheck.isValid())
        root.insert(Key("lastUpdateCheck"), m_lastUpdateCheck.toUTC().toString(Qt::ISODate));
    root.insert(Key("items"), items);

    // DefaultPath gives an empty path without a community folder. Load accepts that as an empty
    // registry, but there is nowhere to write one.
    if (m_path.isEmpty()) {
        m_error = QStringLiteral("no community folder");
        qCWarning(lcTransfer) << "ContentRegistry: cannot write" << m_path << m_error;
        return false;
    }
    const QByteArray text = QJsonDocument(root).toJson(QJsonDocument::Indented);
    // The replace at commit is what Windows may refuse for a moment.
    const bool saved = RetryBriefly([&]() {
        // Each try starts with a new QSaveFile; one destroyed without a commit leaves the existing
        // registry as it was. A short write counts as a failure, so a truncated text is never
        // committed.
        QSaveFile file(m_path);
        if (file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit())
            return true;
        m_error = file.errorString();
        return false;
    });
    if (!saved)
        qCWarning(lcTransfer) << "ContentRegistry: cannot write" << m_path << m_error;
    return saved;
}

ContentRegistry::DigestKey ContentRegistry::KeyOf(const InstalledItem &item)
{
    return DigestKey(item.sha256.toLower(), int(item.kind));
}

void ContentRegistry::Append(const InstalledItem &item)
{
    const int position = m_items.size();
    m_items.append(item);
    for (const QString &source : item.sources)
        m_bySource.insert(source, position);
    if (!item.sha256.isEmpty())
        m_byDigest.insert(KeyOf(item), position);
}

void ContentRegistry::Reindex()
{
    m_bySource.clear();
    m_byDigest.clear();
    m_bySource.reserve(m_items.size());
    for (int i = 0; i < m_items.size(); ++i) {
        const InstalledItem &item = m_items.at(i);
        for (const QString &source : item.sources)
            m_bySource.insert(source, i);
        if (!item.sha256.isEmpty())
            m_byDigest.insert(KeyOf(item), i);
    }
}

const InstalledItem *ContentRegistry::Find(const QString &source) const
{
    const auto found = m_bySource.constFind(KeptSource(source));
    return found == m_bySource.constEnd() ? nullptr : &m_items.at(found.value());
}

const InstalledItem *ContentRegistry::FindByDigest(const QString &sha256, ContentKind kind) const
{
    if (sha256.isEmpty())
        return nullptr;
    const DigestKey key(sha256.toLower(), int(kind));
    int first = -1;
    for (auto it = m_byDigest.constFind(key); it != m_byDigest.constEnd() && it.key() == key; ++it) {
        if (first < 0 || it.value() < first)
            first = it.value();
    }
    return first < 0 ? nullptr : &m_items.at(first);
}

const InstalledItem *ContentRegistry::FindByDigest(const QString &sha256) const
{
    if (sha256.isEmpty())
        return nullptr;
    int first = -1;
    for (ContentKind kind : {ContentKind::Stamp, ContentKind::Stencil, ContentKind::Mesh, ContentKind::Unknown}) {
        const DigestKey key(sha256.toLower(), int(kind));
        for (auto it = m_byDigest.constFind(key); it != m_byDigest.constEnd() && it.key() == key; ++it) {
            if (first < 0 || it.value() < first)
                first = it.value();
        }
    }
    return first < 0 ? nullptr : &m_items.at(first);
}

void ContentRegistry::Put(const InstalledItem &item)
{
    InstalledItem put = item;
    put.sources.clear();
    const auto replaced = m_bySource.constFind(KeptSource(item.Source()));
    const int position = replaced == m_bySource.constEnd() ? -1 : replaced.value();
    for (const QString &source : item.sources) {
        const QString kept = KeptSource(source);
        const auto holder = m_bySource.constFind(kept);
        if (!put.sources.contains(kept) && (holder == m_bySource.constEnd() || holder.value() == position))
            put.sources << kept;
    }
    if (put.sources.isEmpty())
        return;
    if (position < 0) {
        Append(put);
        return;
    }
    InstalledItem &existing = m_items[position];
    for (const QString &source : qAsConst(existing.sources))
        m_bySource.remove(source);
    if (!existing.sha256.isEmpty())
        m_byDigest.remove(KeyOf(existing), position);
    existing = put;
    for (const QString &source : qAsConst(put.sources))
        m_bySource.insert(source, position);
    if (!put.sha256.isEmpty())
        m_byDigest.insert(KeyOf(put), position);
}

bool ContentRegistry::AddSource(const QString &of, const QString &source)
{
    const auto found = m_bySource.constFind(KeptSource(of));
    const QString kept = KeptSource(source);
    if (found == m_bySource.constEnd() || kept.isEmpty() || m_bySource.contains(kept))
        return false;
    const int position = found.value();
    InstalledItem &item = m_items[position];
    if (item.sources.size() >= MaxSourcesPerItem)
        return false;
    item.sources << kept;
    m_bySource.insert(kept, position);
    return true;
}

bool ContentRegistry::Remove(const QString &source)
{
    const auto found = m_bySource.constFind(KeptSource(source));
    if (found == m_bySource.constEnd())
        return false;
    // The list keeps its order (the file's); every later position moves, so the indexes
    // are built again, as cheap as the removal itself.
    m_items.removeAt(found.value());
    Reindex();
    return true;
}

void ContentRegistry::RemoveInstalled(const InstalledItem &item, const QStringList &keep)
{
    RemoveFromHost(item, keep);
    RemoveFiles(item, keep);
}

void ContentRegistry::RemoveFromHost(const InstalledItem &item, const QStringList &keep)
{
    // The host has no place for unknown content: nothing to take out of it.
    if (keep.contains(item.Content()) || item.kind == ContentKind::Unknown)
        return;
    kelvara::HostKernel *kernel = kelvara::Kernel();
    if (item.kind == ContentKind::Mesh)
        CallIfThere(kernel, "RemoveFromCreateMeshMenu", item.Content());
    else
        CallIfThere(kernel->TrayAccessor(), "RemoveTrayItem", item.Content());
}

void ContentRegistry::RemoveFiles(const InstalledItem &item, const QStringList &keep)
{
    const QString path = DefaultPath();
    RemoveFiles(path.isEmpty() ? QString() : QFileInfo(path).absolutePath(), item, keep);
}

void ContentRegistry::RemoveFiles(const QString &downloadedFolder, const InstalledItem &item, const QStringList &keep)
{
    // Looked at again here, not only at load: the item may come from elsewhere, and a link
    // may have been planted since.
    Confinement confinement(downloadedFolder);
    RemoveConfined(confinement, item, keep);
}

bool ContentRegistry::Uninstall(const QString &source)
{
    const InstalledItem *item = Find(source);
    if (!item)
        return false;
    RemoveFromHost(*item);
    RemoveFiles(Folder(), *item);
    Remove(source);
    return Save();
}

void ContentRegistry::SetUpdateAvailable(const QString &source, bool available)
{
    const auto found = m_bySource.constFind(KeptSource(source));
    if (found != m_bySource.constEnd())
        m_items[found.value()].updateAvailable = available;
}

} // namespace Hivora
