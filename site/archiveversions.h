#pragma once

// The version of each item's archive that downloads get, with its validators. An archive is
// its file until the test aid publishes a revision; revisions live in memory, so a restart
// brings the files back.

#include "catalog.h"

#include <QDateTime>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace KelvaraSite
{

struct ArchiveVersion {
    std::shared_ptr<const std::string> bytes;
    std::string etag;       // strong, quoted: the start of the bytes' SHA-256
    std::string reprDigest; // Repr-Digest: "sha-256=:BASE64:", the whole archive's SHA-256
    QDateTime lastModified; // UTC, whole seconds
    int revision = 0;       // 0: the file itself
};

class ArchiveVersions
{
public:
    // Nothing when the item's archive file cannot be read.
    std::optional<ArchiveVersion> Current(const SiteItem &item);

    // Makes the next version from the item's file: the pictures carry a mark of the revision
    // number, an OBJ mesh a comment line, metadata.xml stays as it is. Last-Modified is now, and
    // at least a second after the version it replaces.
    std::optional<ArchiveVersion> Revise(const SiteItem &item, std::string *error);

    // The size of the revised archive, when there is one.
    std::optional<std::int64_t> RevisedSize(const std::string &slug) const;

private:
    struct FileTag {
        std::int64_t size = 0;
        QDateTime modified;
        std::string etag;
        std::string reprDigest;
    };

    std::optional<ArchiveVersion> fromFile(const SiteItem &item, std::string *error);

    std::mutex m_reviseMutex; // one revision at a time, so each comes after the one before
    mutable std::mutex m_mutex;
    std::map<QString, FileTag> m_fileTags;           // by archive path, hashed once per file version
    std::map<std::string, ArchiveVersion> m_revised; // by slug
};

} // namespace KelvaraSite
