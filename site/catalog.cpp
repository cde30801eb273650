/*
 * Reads the built-in items from the content folder's catalog.json and answers look-ups among them.
 * Load() checks each entry's kind, slug and archive file and stops at the first that fails, with
 * the reason in the error text. Find() searches what Load() kept and hands out copies.
 */
#include "catalog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace KelvaraSite
{

// A slug goes unescaped into addresses and HTML, so no other characters may pass; empty text and
// more than 120 characters fail too.
bool IsSlug(const std::string &text)
{
    if (text.empty() || text.size() > 120)
        return false;
    for (char c : text) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

bool Catalog::Load(const QString &contentFolder, std::string *error)
{
    const QDir folder(contentFolder);
    QFile file(folder.filePath(QStringLiteral("catalog.json")));
    if (!file.open(QIODevice::ReadOnly)) {
        *error = "no catalog.json in " + contentFolder.toStdString() +
                 " (the build's kelvara-site-content-files target makes it)";
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (!document.isObject()) {
        *error = "catalog.json is not readable: " + parseError.errorString().toStdString();
        return false;
    }
    // The old items go once the new document has parsed; a bad entry further on leaves the list
    // with the items read before it.
    m_items.clear();
    // A missing list counts as empty, and loading then succeeds with no items.
    const QJsonArray items = document.object().value(QLatin1String("items")).toArray();
    for (const QJsonValue &value : items) {
        const QJsonObject object = value.toObject();
        SiteItem item;
        const std::optional<Kind> kind = KindFromTypeWord(object.value(QLatin1String("kind")).toString().toStdString());
        item.slug = object.value(QLatin1String("slug")).toString().toStdString();
        if (!kind || !IsSlug(item.slug)) {
            *error = "catalog.json lists an item without a kind or a usable slug";
            return false;
        }
        item.kind = *kind;
        item.title = object.value(QLatin1String("title")).toString().toStdString();
        item.author = object.value(QLatin1String("author")).toString().toStdString();
        item.description = object.value(QLatin1String("description")).toString().toStdString();
        item.fileName = object.value(QLatin1String("file")).toString().toStdString();
        // Names in the catalog are taken relative to the content folder; filePath() leaves an
        // absolute one as it is.
        item.archivePath = folder.filePath(object.value(QLatin1String("archive")).toString());
        item.previewPath = folder.filePath(object.value(QLatin1String("preview")).toString());
        item.thumbnailPath = folder.filePath(object.value(QLatin1String("thumbnail")).toString());
        const QFileInfo archive(item.archivePath);
        if (!archive.isFile()) {
            *error = "missing archive " + item.archivePath.toStdString();
            return false;
        }
        item.archiveSize = archive.size();
        m_items.push_back(item);
    }
    m_splashPicture = folder.filePath(QStringLiteral("splash/splashScreen.png"));
    return true;
}

std::optional<SiteItem> Catalog::Find(const std::string &slug) const
{
    // With a repeated slug the first entry wins.
    for (const SiteItem &item : m_items)
        if (item.slug == slug)
            return item;
    return std::nullopt;
}

} // namespace KelvaraSite
