#pragma once

// The site's items: the built-in content listed in the content folder's catalog.json, and
// (through UploadStore) what users uploaded.

#include "sitekind.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace KelvaraSite
{

struct SiteItem {
    Kind kind = Kind::Stamp;
    std::string slug; // [A-Za-z0-9_-]+, unique over the whole site
    std::string title;
    std::string author;
    std::string description;
    std::string fileName;  // the content file inside the archive
    std::string published; // yyyy-MM-dd, empty for built-in content
    QString archivePath;   // absolute paths on disk
    QString previewPath;
    QString thumbnailPath;
    std::int64_t archiveSize = 0;
    bool uploaded = false;

    std::string PageAddress() const { return "/hivora/" + SectionPath(kind) + '/' + slug; }
    std::string DownloadAddress() const { return "/downloads/" + DownloadFolder(kind) + '/' + slug + ".zip"; }
    std::string PreviewAddress() const { return "/media/preview/" + slug + ".png"; }
    std::string ThumbnailAddress() const { return "/media/thumb/" + slug + ".png"; }
};

class Catalog
{
public:
    // Reads catalog.json of a content folder that the build's generator made.
    bool Load(const QString &contentFolder, std::string *error);

    const std::vector<SiteItem> &Items() const { return m_items; }
    std::optional<SiteItem> Find(const std::string &slug) const;
    QString SplashPicturePath() const { return m_splashPicture; }

private:
    std::vector<SiteItem> m_items;
    QString m_splashPicture;
};

// True when the text is a slug as the site makes them.
bool IsSlug(const std::string &text);

} // namespace KelvaraSite
