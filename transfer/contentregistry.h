#pragma once

#include "core/contentkind.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

class QFile;

namespace Hivora
{

// One item the plug-in installed from the community site.
struct InstalledItem {
    QString source; // the download address as text: the item's identity
    ContentKind kind = ContentKind::Unknown;
    QString name;      // the metadata name
    QStringList files; // absolute paths: the content first, then its thumbnail when there is one
    qint64 size = 0;   // of the archive as downloaded
    QString sha256;    // of the archive as downloaded, lower-case hex
    QString etag;      // the response's validators, empty when absent
    QString lastModified;
    QDateTime installedAt; // UTC
    bool updateAvailable = false;

    // The content file, or empty.
    QString Content() const { return files.value(0); }
};

// What the plug-in installed, kept in "registry.json" in the Downloaded folder: a small JSON
// document people can read, written atomically. A missing or damaged file reads as empty
// (with a warning), never as an error the user must act on. The file can be edited by hand or
// planted, so what it lists is bounded and confined: only files in the kind folders beside it
// (and their thumbnail folders), reached through no link or junction, are ever deleted.
class ContentRegistry
{
public:
    explicit ContentRegistry(const QString &path);

    // Where the plug-in's registry lives; empty without a community folder.
    static QString DefaultPath();

    // Reads the file. Entries whose files have vanished from disk are dropped (and the file
    // rewritten); entries naming a file outside the kind folders are dropped with a warning,
    // the file left as it is until the next save. False when the file was there but could not
    // be read as a registry, or was beyond the bounds below: then it is set aside as damaged.
    bool Load();
    // Writes the file atomically; false (with the reason in ErrorString) when it cannot.
    bool Save();
    QString ErrorString() const { return m_error; }

    QString Path() const { return m_path; }
    // The Downloaded folder the registry lies in, which holds the kind folders.
    QString Folder() const;
    const QList<InstalledItem> &Items() const { return m_items; }
    // The item installed from this address, or null.
    const InstalledItem *Find(const QString &source) const;
    // The first item (in list order) of this kind installed from an archive with this digest,
    // or null: the same archive from another address.
    const InstalledItem *FindByDigest(const QString &sha256, ContentKind kind) const;
    // Adds the item, or replaces the one from the same source.
    void Put(const InstalledItem &item);
    bool Remove(const QString &source);
    void SetUpdateAvailable(const QString &source, bool available);

    // Takes an item out of the host (tray item or mesh-menu entry, where the host can) and off
    // the disk, except the files in `keep` (an update that reuses them). Not the entry itself.
    static void RemoveInstalled(const InstalledItem &item, const QStringList &keep = QStringList());
    // Its two halves: the host's calls (GUI thread only) and the files (any thread). Only
    // regular files inside the kind folders of the Downloaded folder are deleted; the first
    // form asks the plug-in's environment for that folder, so it belongs to the GUI thread too.
    static void RemoveFromHost(const InstalledItem &item, const QStringList &keep = QStringList());
    static void RemoveFiles(const InstalledItem &item, const QStringList &keep = QStringList());
    static void RemoveFiles(const QString &downloadedFolder, const InstalledItem &item,
                            const QStringList &keep = QStringList());
    // RemoveFromHost, the files, then the entry, then saves.
    bool Uninstall(const QString &source);

    // When the sources were last asked for updates (invalid: never).
    QDateTime LastUpdateCheck() const { return m_lastUpdateCheck; }
    void SetLastUpdateCheck(const QDateTime &when) { m_lastUpdateCheck = when; }

    static const int FormatVersion = 1;
    // Far beyond what years of installing reach, and small enough to read without holding
    // up the host or its memory.
    static constexpr qint64 MaxFileSize = qint64{64} * 1024 * 1024;
    static constexpr int MaxItems = 100000;
    static constexpr int MaxFieldSize = 4096; // UTF-8 bytes of any one text: a name, a path, an address
    static constexpr int MaxFilesPerItem = 64;

private:
    using DigestKey = QPair<QString, int>;
    static DigestKey KeyOf(const InstalledItem &item);
    void Append(const InstalledItem &item);
    void Reindex();
    bool SetAside(QFile &file, const QString &reason);

    QString m_path;
    QString m_error;
    QList<InstalledItem> m_items;
    // Positions in m_items, so that a registry of tens of thousands loads and finds in
    // linear time. Several items may share a digest (one archive from two addresses).
    QHash<QString, int> m_bySource;
    QMultiHash<DigestKey, int> m_byDigest;
    QDateTime m_lastUpdateCheck;
};

} // namespace Hivora
