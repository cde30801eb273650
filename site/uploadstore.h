#pragma once

// What users upload: each upload becomes an item of its section, kept under the root folder
// (uploads/<number>/) with the files as received, a preview, a thumbnail and the .zip the
// site offers for download. Everything that arrives is treated as hostile: names are
// sanitized, sizes bounded, images and archives checked before anything is kept.

#include "catalog.h"

#include <httplib.h>

#include <QString>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace KelvaraSite
{

class UploadStore
{
public:
    static constexpr std::int64_t MaxFileBytes = std::int64_t{32} * 1024 * 1024;
    static constexpr std::int64_t MaxImagePixels = std::int64_t{6000} * 6000;

    explicit UploadStore(const QString &root);

    struct Outcome {
        int status = 500; // 200 when the item was added
        std::string message;
        std::optional<SiteItem> item;
    };
    // image: the picture (part f); meshArchive: the zip holding the mesh (part g), for meshes.
    Outcome Add(Kind kind, const std::string &user, const httplib::MultipartFormData &image,
                const httplib::MultipartFormData *meshArchive);

    std::vector<SiteItem> Items(Kind kind) const; // newest first
    std::optional<SiteItem> Find(const std::string &slug) const;

    // A received file name reduced to one safe component: [A-Za-z0-9._-], no leading dot.
    static std::string SafeFileName(const std::string &received);

private:
    std::optional<SiteItem> load(const QString &folder) const;

    QString m_folder;
    mutable std::mutex m_mutex;
    std::vector<SiteItem> m_items; // oldest first
    int m_nextId = 1;
};

} // namespace KelvaraSite
