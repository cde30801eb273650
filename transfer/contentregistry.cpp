#include "contentregistry.h"

#include "core/environment.h"
#include "core/filenames.h"
#include "core/logging.h"

#include <kelvara/kernel.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QSaveFile>

namespace Hivora
{

namespace
{

const char RegistryFileName[] = "registry.json";

QString Key(const char *name)
{
    return QLatin1String(name);
}

ContentKind KindFromName(const QString &name)
{
    for (ContentKind kind : {ContentKind::Stamp, ContentKind::Stencil, ContentKind::Mesh}) {
        if (ContentKindName(kind) == name)
            return kind;
    }
    return ContentKind::Unknown;
}

QJsonObject ToJson(const InstalledItem &item)
{
    QJsonObject object;
    object.insert(Key("source"), item.source);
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

bool FromJson(const QJsonObject &object, InstalledItem *item)
{
    item->source = object.value(Key("source")).toString();
    item->kind = KindFromName(object.value(Key("kind")).toString());
    item->name = object.value(Key("name")).toString();
    for (const auto &file : object.value(Key("files")).toArray())
        item->files << file.toString();
    item->size = qint64(object.value(Key("size")).toDouble());
    item->sha256 = object.value(Key("sha256")).toString();
    item->etag = object.value(Key("etag")).toString();
    item->lastModified = object.value(Key("lastModified")).toString();
    item->installedAt = QDateTime::fromString(object.value(Key("installedAt")).toString(), Qt::ISODate).toUTC();
    item->updateAvailable = object.value(Key("updateAvailable")).toBool();
    return !item->source.isEmpty() && item->kind != ContentKind::Unknown && !item->files.isEmpty() &&
           !item->files.contains(QString());
}

// The removal calls are newer than the framework's first release: an older host lacks them
// and sees the removal at its next start, through the content listing.
void CallIfThere(QObject *target, const char *method, const QString &path)
{
    const QByteArray signature = QByteArray(method) + "(QString)";
    if (!target || target->metaObject()->indexOfMethod(signature.constData()) < 0)
        return;
    QMetaObject::invokeMethod(target, method, Q_ARG(QString, path));
}

} // namespace

ContentRegistry::ContentRegistry(const QString &path) : m_path(path) {}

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
    QJsonParseError parse{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parse);
    if (!document.isObject() || document.object().value(Key("version")).toInt() != FormatVersion) {
        m_error = parse.error != QJsonParseError::NoError ? parse.errorString() : QStringLiteral("not a registry");
        qCWarning(lcTransfer) << "ContentRegistry: damaged" << m_path << m_error << "- starting empty";
        // Kept aside for whoever wants to look; the next save starts the registry afresh.
        const QString aside = m_path + QStringLiteral(".damaged");
        QFile::remove(aside);
        file.close();
        QFile::copy(m_path, aside);
        return false;
    }

    const QJsonObject root = document.object();
    m_lastUpdateCheck = QDateTime::fromString(root.value(Key("lastUpdateCheck")).toString(), Qt::ISODate);
    bool dropped = false;
    for (const auto &value : root.value(Key("items")).toArray()) {
        InstalledItem item;
        if (!FromJson(value.toObject(), &item) || Find(item.source)) {
            dropped = true;
            continue;
        }
        // Removed behind our back: the item is gone for the host too.
        if (!QFileInfo(item.Content()).isFile()) {
            dropped = true;
            continue;
        }
        Append(item);
    }
    if (dropped)
        Save();
    return true;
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

    if (m_path.isEmpty()) {
        m_error = QStringLiteral("no community folder");
        qCWarning(lcTransfer) << "ContentRegistry: cannot write" << m_path << m_error;
        return false;
    }
    const QByteArray text = QJsonDocument(root).toJson(QJsonDocument::Indented);
    // The replace at commit is what Windows may refuse for a moment.
    const bool saved = RetryBriefly([&]() {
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
    m_bySource.insert(item.source, position);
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
        m_bySource.insert(item.source, i);
        if (!item.sha256.isEmpty())
            m_byDigest.insert(KeyOf(item), i);
    }
}

const InstalledItem *ContentRegistry::Find(const QString &source) const
{
    const auto found = m_bySource.constFind(source);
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

void ContentRegistry::Put(const InstalledItem &item)
{
    const auto found = m_bySource.constFind(item.source);
    if (found == m_bySource.constEnd()) {
        Append(item);
        return;
    }
    const int position = found.value();
    InstalledItem &existing = m_items[position];
    if (!existing.sha256.isEmpty())
        m_byDigest.remove(KeyOf(existing), position);
    existing = item;
    if (!item.sha256.isEmpty())
        m_byDigest.insert(KeyOf(item), position);
}

bool ContentRegistry::Remove(const QString &source)
{
    const auto found = m_bySource.constFind(source);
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
    if (keep.contains(item.Content()))
        return;
    kelvara::HostKernel *kernel = kelvara::Kernel();
    if (item.kind == ContentKind::Mesh)
        CallIfThere(kernel, "RemoveFromCreateMeshMenu", item.Content());
    else
        CallIfThere(kernel->TrayAccessor(), "RemoveTrayItem", item.Content());
}

void ContentRegistry::RemoveFiles(const InstalledItem &item, const QStringList &keep)
{
    for (const QString &file : item.files) {
        if (!keep.contains(file))
            QFile::remove(file);
    }
}

bool ContentRegistry::Uninstall(const QString &source)
{
    const InstalledItem *item = Find(source);
    if (!item)
        return false;
    RemoveInstalled(*item);
    Remove(source);
    return Save();
}

void ContentRegistry::SetUpdateAvailable(const QString &source, bool available)
{
    const auto found = m_bySource.constFind(source);
    if (found != m_bySource.constEnd())
        m_items[found.value()].updateAvailable = available;
}

} // namespace Hivora
