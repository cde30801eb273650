#pragma once

#include "core/contentkind.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

class QFile;
class QUrl;

namespace Hivora
{

// One item the plug-in installed from the community site. Its identity is its archive: the
// digest with the kind. The same archive from another address is the same item.
struct InstalledItem {
    // Every address the archive came from, as ContentRegistry::KeptSource has it; the first is
    // the one shown and asked for updates, the one its validators came with.
    QStringList sources;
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
    QString Source() const { return sources.value(0); }
};

// What the plug-in installed, kept in "registry.json" in the Downloaded folder: a small JSON
// document people can read, written atomically. Addresses on the community host are kept as
// path and query, so that a site that moves to another scheme, host or port keeps its items;
// format 1 (one absolute address an item) is read and written as format 2 at the next save. A missing or damaged file
// reads as empty (with a warning), never as an error the user must act on. The file can be edited by hand or planted,
// so what it lists is bounded and confined: only files in the kind folders beside it (and their thumbnail folders),
// reached through no link or junction, are ever deleted.
class ContentRegistry
{
public:
    // The community host is the one of the settings unless given.
    explicit ContentRegistry(const QString &path);
    ContentRegistry(const QString &path, const QString &communityHost);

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
    // The item installed from this address (absolute, or as kept), or null.
    const InstalledItem *Find(const QString &source) const;
    // The first item (in list order) of this kind installed from an archive with this digest,
    // or null: the same archive from another address.
    const InstalledItem *FindByDigest(const QString &sha256, ContentKind kind) const;
    // The same, of any kind.
    const InstalledItem *FindByDigest(const QString &sha256) const;
    // Adds the item, or replaces the one that has its first source. An address names one
    // item: its other sources that another item has stay with that one.
    void Put(const InstalledItem &item);
    // Another address of the item that has `of`. False when the address is another item's
    // already, or the item has MaxSourcesPerItem.
    bool AddSource(const QString &of, const QString &source);
    // The item that has this source, with all its sources.
    bool Remove(const QString &source);
    void SetUpdateAvailable(const QString &source, bool available);

    // How an address is kept: path and query when it is on the community host itself (a
    // sub-domain would lose its name), else as it is. Kept forms are kept as they are.
    QString KeptSource(const QString &address) const;
    static QString KeptSource(const QString &address, const QString &communityHost);
    // The address to ask for a kept source: against the community's home URL when relative.
    static QUrl SourceUrl(const QString &kept, const QUrl &home);
    // ... the home URL of the settings (GUI thread).
    static QUrl SourceUrl(const QString &kept);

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

    static const int FormatVersion = 2;
    // Far beyond what years of installing reach, and small enough to read without holding
    // up the host or its memory.
    static constexpr qint64 MaxFileSize = qint64{64} * 1024 * 1024;
    static constexpr int MaxItems = 100000;
    static constexpr int MaxFieldSize = 4096; // UTF-8 bytes of any one text: a name, a path, an address
    static constexpr int MaxFilesPerItem = 64;
    // A site could name one archive at endless addresses; a file beyond this is damaged.
    static constexpr int MaxSourcesPerItem = 64;

private:
    using DigestKey = QPair<QString, int>;
    static DigestKey KeyOf(const InstalledItem &item);
    void Append(const InstalledItem &item);
    void Reindex();
    bool SetAside(QFile &file, const QString &reason);

    QString m_path;
    QString m_communityHost;
    QString m_error;
    QList<InstalledItem> m_items;
    // Positions in m_items, so that a registry of tens of thousands loads and finds in
    // linear time; every source of an item leads to it. Several items may share a digest
    // (installed from two addresses by an earlier version).
    QHash<QString, int> m_bySource;
    QMultiHash<DigestKey, int> m_byDigest;
    QDateTime m_lastUpdateCheck;
};

} // namespace Hivora
