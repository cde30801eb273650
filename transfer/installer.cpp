#include "installer.h"

#include "constants.h"
#include "contentregistry.h"
#include "fileworker.h"

#include "core/community.h"
#include "core/contentkind.h"
#include "core/environment.h"
#include "core/filenames.h"
#include "core/logging.h"
#include "core/metadatareader.h"

#include <kelvara/kernel.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QStorageInfo>

#include <atomic>
#include <optional>

namespace Hivora
{

namespace
{

constexpr qint64 CompareChunk = qint64{1024} * 1024;
constexpr int CopyChunk = 4 * 1024 * 1024;

// The installation's texts read as the download manager's: the user sees one voice.
QString Tr(const char *text)
{
    return QCoreApplication::translate("DownloadManager", text);
}

QString Folder(DirectoryKind kind)
{
    Environment *environment = Environment::Current();
    return environment ? environment->Directory(kind) : QString();
}

// Written straight to the part file: QFile::copy() goes through a temporary file of its own
// name where the system has no unnamed ones, which a killed process would leave behind.
bool CopyFile(const QString &from, const QString &to, QString *error)
{
    QFile source(from);
    QFile target(to);
    if (!source.open(QIODevice::ReadOnly)) {
        *error = source.errorString();
        return false;
    }
    if (!target.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        *error = target.errorString();
        return false;
    }
    QByteArray buffer(CopyChunk, Qt::Uninitialized);
    for (;;) {
        const qint64 n = source.read(buffer.data(), buffer.size());
        if (n < 0) {
            *error = source.errorString();
            return false;
        }
        if (n == 0)
            return true;
        if (!WriteAll(target, buffer.constData(), n)) {
            *error = target.errorString();
            return false;
        }
    }
}

bool SameContent(const QString &a, const QString &b)
{
    QFile first(a);
    QFile second(b);
    if (first.size() != second.size() || !first.open(QIODevice::ReadOnly) || !second.open(QIODevice::ReadOnly))
        return false;
    while (!first.atEnd()) {
        if (first.read(CompareChunk) != second.read(CompareChunk))
            return false;
    }
    return true;
}

// A metadata value names a file of the archive only when it is a bare file name: anything
// with a folder part, "..", a drive or an absolute path could reach outside the content
// and kind folders.
bool IsPlainFileName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':') || c.isNull())
            return false;
    }
    return true;
}

// No control characters and nothing that changes how the rest reads while staying unseen:
// a right-to-left override shows "evil\u202egnp.exe" as "evilexe.png". Whole code points, so
// that format characters beyond the BMP (tags) count too.
bool HasOnlyVisibleCharacters(const QString &name)
{
    const QVector<uint> codePoints = name.toUcs4();
    for (const uint c : codePoints) {
        switch (QChar::category(c)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_Surrogate:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            return false;
        default:
            break;
        }
    }
    return true;
}

bool IsMetadataFile(const QString &name)
{
    return name.compare(QLatin1String(Constants::MetadataFileName), Qt::CaseInsensitive) == 0;
}

// A file installed for the host: plain, visible, not the archive's own metadata, and of a
// type the host takes for the kind. Unknown content is kept whatever its type.
bool IsContentName(const QString &name, ContentKind kind)
{
    return IsPlainFileName(name) && HasOnlyVisibleCharacters(name) && !IsMetadataFile(name) &&
           (kind == ContentKind::Unknown || HasSuffixOfKind(name, kind));
}

bool IsThumbnailName(const QString &name)
{
    return IsPlainFileName(name) && HasOnlyVisibleCharacters(name) && HasImageSuffix(name);
}

void EmptyFolder(const QString &path, const QSet<QString> &kept = {})
{
    // No community folder (no preference node): an empty path would be the current directory.
    if (path.isEmpty())
        return;
    // A link or junction is removed itself; its target is never emptied.
    const QFileInfoList entries =
        QDir(path).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::NoSort);
    for (const QFileInfo &entry : entries) {
        if (!kept.contains(entry.absoluteFilePath()))
            RemovePath(entry.filePath());
    }
}

QString MakeFolder(const QString &path)
{
    if (!QDir(path).exists())
        QDir().mkdir(path);
    return path;
}

void RemoveUnlistedParts(const QString &downloaded, const QString &registryPath)
{
    if (downloaded.isEmpty())
        return;
    // Installation files that never took their name; an installed file that happens to end
    // the same way is listed in the registry and stays.
    ContentRegistry registry(registryPath);
    registry.Load();
    QSet<QString> installed;
    for (const InstalledItem &item : registry.Items())
        for (const QString &file : item.files)
            installed.insert(QFileInfo(file).absoluteFilePath());
    for (const ContentKind kind : {ContentKind::Stamp, ContentKind::Stencil, ContentKind::Mesh, ContentKind::Unknown}) {
        const QString folder = downloaded + QLatin1Char('/') + ContentKindFolder(kind);
        const QStringList folders{folder, folder + QLatin1Char('/') + QLatin1String(Constants::ThumbnailsFolder)};
        for (const QString &path : folders) {
            const QFileInfoList parts = QDir(path).entryInfoList(
                {QLatin1Char('*') + QLatin1String(Constants::PartSuffix)}, QDir::Files | QDir::Hidden, QDir::NoSort);
            for (const QFileInfo &part : parts) {
                if (!installed.contains(part.absoluteFilePath()))
                    QFile::remove(part.filePath());
            }
        }
    }
}

// One file of the archive on its way into a kind folder.
struct Placement {
    QString source;       // in the extracted content
    QString target;       // its installed name
    QString part;         // a copy beside the target, where a rename cannot reach; else empty
    bool present = false; // the same file is there already: nothing to place
    bool placed = false;
};

} // namespace

struct Installer::Job {
    enum State { Running, Canceled, Committed };

    Job(const CompletedDownload &completed, const QString &tempFolder, const QString &downloadedFolder,
        const QString &registryPath)
        : download(completed), temp(tempFolder), downloaded(downloadedFolder), registry(registryPath, Community::Host())
    {
    }

    // Running until the worker commits the files or the GUI thread cancels, whichever is first.
    bool Commit()
    {
        int running = Running;
        return state.compare_exchange_strong(running, Committed) || running == Committed;
    }
    bool IsCanceled() const { return state == Canceled; }

    const CompletedDownload download;
    const QString temp;
    const QString downloaded;
    std::atomic<int> state{Running};
    ContentRegistry registry;
    QString sha256;
    std::optional<InstalledItem> present;  // the same archive, installed from any address
    std::optional<InstalledItem> replaced; // what this address gave before, another archive
    bool sourcesChanged = false;           // present, and the registry learnt an address
    QString contentFolder;
    ContentKind kind = ContentKind::Unknown;
    QString content;
    QString thumbnail;
    QStringList installedFiles;
    InstallResult result;
};

namespace
{

InstallResult Failure(InstallStatus status, const QString &message, const QString &item)
{
    InstallResult result;
    result.status = status;
    result.message = message;
    result.item = item;
    return result;
}

// The download's digest, checked, and its name; then what the registry knows of its address.
bool Verify(Installer::Job &job)
{
    const CompletedDownload &download = job.download;
    const QString item = QFileInfo(download.savePath).fileName();
    job.sha256 = QString::fromLatin1(download.hasher->Result());
    if (!download.statedSha256.isEmpty() && download.statedSha256.toHex() != job.sha256.toLatin1()) {
        QFile::remove(download.partPath);
        job.result = Failure(InstallStatus::Damaged, Tr("checksum mismatch"), item);
        return false;
    }
    if (job.IsCanceled()) {
        QFile::remove(download.partPath);
        job.result = Failure(InstallStatus::Canceled, QString(), item);
        return false;
    }
    QString renameError;
    if (!RenameIntoPlace(download.partPath, download.savePath, &renameError, ExistingTarget::Replace)) {
        QFile::remove(download.partPath);
        job.result = Failure(InstallStatus::CannotSave, renameError, item);
        return false;
    }
    job.result.item = item;
    job.registry.Load();
    // The archive's bytes fix its metadata, and so its kind: the digest tells before the host
    // unpacks anything.
    if (const InstalledItem *same = job.registry.FindByDigest(job.sha256))
        job.present = *same;
    if (const InstalledItem *previous = job.registry.Find(download.source)) {
        if (!job.present || previous->Source() != job.present->Source())
            job.replaced = *previous;
    }
    if (!job.present)
        return true;
    job.result = Failure(InstallStatus::AlreadyInstalled, QString(), job.present->name);
    if (!job.replaced && job.registry.Find(download.source))
        return true;
    // From here the registry changes: past the point where a cancel stops the hand-over.
    if (!job.Commit()) {
        job.result = Failure(InstallStatus::Canceled, QString(), item);
        return false;
    }
    // Changed on a fresh reading: another thread may have saved since the one above.
    std::lock_guard<std::recursive_mutex> lock(ContentRegistry::ChangeLock());
    job.registry.Load();
    // The address now gives an archive installed already: its old item makes way for that
    // one, which takes all of its addresses.
    QStringList sources{download.source};
    if (job.replaced) {
        job.registry.Remove(job.replaced->Source());
        sources = job.replaced->sources;
    }
    for (const QString &source : qAsConst(sources))
        job.registry.AddSource(job.present->Source(), source);
    job.sourcesChanged = true;
    if (!job.registry.Save())
        job.result.registryError = job.registry.ErrorString();
    return true;
}

// Where one file of the archive goes. The stamp has a one-second grain and no leading zeros
// ("19111" is 19:01:11 and 19:11:01): a different file already under the name gets a free
// name beside it, never handed over in the new one's place; the same file is used as it is.
bool Plan(const QString &from, const QString &name, const QString &folder, const QString &stamp, Placement *placement,
          QString *error)
{
    placement->source = from + QLatin1Char('/') + name;
    if (!QFileInfo(placement->source).isFile()) {
        *error = Tr("%1 is not in the archive").arg(name);
        return false;
    }
    const QString installed = SafeFileName(name);
    const QFileInfo info(installed);
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    const QString base = info.suffix().isEmpty() ? installed : info.completeBaseName();
    placement->target = folder + QLatin1Char('/') + stamp + installed;
    for (int counter = 2; QFileInfo::exists(placement->target); ++counter) {
        if (SameContent(placement->source, placement->target)) {
            placement->present = true;
            return true;
        }
        placement->target =
            folder + QLatin1Char('/') + stamp + base + QLatin1Char('-') + QString::number(counter) + suffix;
    }
    return true;
}

// Temp and Downloaded lie in one community folder, so a file moves there by a rename; only
// where they lie on different file systems is it copied. Either way it arrives under a
// temporary name beside its target, which the next start removes should the process die.
bool Stage(Placement *placement, bool sameVolume, QString *error)
{
    if (placement->present)
        return true;
    placement->part = placement->target + QLatin1String(Constants::PartSuffix);
    QFile::remove(placement->part);
    const QString name = QFileInfo(placement->target).fileName();
    const QString folder = QFileInfo(placement->target).absolutePath();
    QString reason;
    if (sameVolume) {
        if (RenameIntoPlace(placement->source, placement->part, &reason))
            return true;
        placement->part.clear();
        *error = Tr("cannot move %1 to %2: %3").arg(name, folder, reason);
        return false;
    }
    if (!CopyFile(placement->source, placement->part, &reason)) {
        QFile::remove(placement->part);
        placement->part.clear();
        *error = Tr("cannot copy %1 to %2: %3").arg(QFileInfo(placement->source).fileName(), folder, reason);
        return false;
    }
    return true;
}

bool Move(Placement *placement, QString *error)
{
    if (placement->present)
        return true;
    QString reason;
    if (!RenameIntoPlace(placement->part, placement->target, &reason)) {
        *error = Tr("cannot move %1 to %2: %3")
                     .arg(QFileInfo(placement->target).fileName(), QFileInfo(placement->target).absolutePath(), reason);
        return false;
    }
    placement->part.clear();
    placement->placed = true;
    return true;
}

void Discard(const QList<Placement *> &placements)
{
    for (Placement *placement : placements) {
        if (!placement->part.isEmpty())
            QFile::remove(placement->part);
        if (placement->placed)
            QFile::remove(placement->target);
    }
}

// The registry never deletes through a link or junction, and never lists what lies behind
// one: nothing is placed behind one either, where it could be neither listed nor removed.
bool IsRealFolder(const QString &folder, QString *error)
{
    if (!IsLinkOrJunction(QFileInfo(folder)))
        return true;
    *error = Tr("%1 is a link, not a folder").arg(QDir::toNativeSeparators(folder));
    return false;
}

bool OnSameVolume(const QString &a, const QString &b)
{
    const QStorageInfo first(a);
    const QStorageInfo second(b);
    return !first.isValid() || !second.isValid() || first.device() == second.device();
}

// Reads the metadata and puts the content and its thumbnail into the kind folder, then into
// the registry. False when the installation ends here.
bool Place(Installer::Job &job)
{
    const QString metadataPath = job.contentFolder + QLatin1Char('/') + QLatin1String(Constants::MetadataFileName);
    const QString &item = job.result.item;
    if (!QFileInfo(metadataPath).isFile()) {
        job.result = Failure(InstallStatus::NoMetadata,
                             Tr("the archive holds no %1").arg(QLatin1String(Constants::MetadataFileName)), item);
        return false;
    }
    const MetadataReader metadata(metadataPath);
    const QString type = metadata.Value(QLatin1String(Constants::MetadataTypeKey)).toLower();
    const QString name = metadata.Value(QLatin1String(Constants::MetadataNameKey));
    const QString thumbnail = metadata.Value(QLatin1String(Constants::MetadataThumbnailKey));
    // A name that would not read as it is stays out of the status line: the archive's is shown.
    if (!name.isEmpty() && HasOnlyVisibleCharacters(name))
        job.result.item = name;
    job.kind = ContentKindFromType(type);
    if (!IsContentName(name, job.kind)) {
        job.result = Failure(InstallStatus::NoContent,
                             Tr("%1 names no file of the archive").arg(QLatin1String(Constants::MetadataFileName)),
                             job.result.item);
        return false;
    }

    const QString kindFolder = MakeFolder(MakeFolder(job.downloaded) + QLatin1Char('/') + ContentKindFolder(job.kind));
    const QString stamp = QDateTime::currentDateTime().toString(QLatin1String(Constants::DateStampFormat));
    // A kind folder that could not be made says nothing of its volume; its parent does.
    const bool sameVolume =
        OnSameVolume(job.contentFolder, QFileInfo::exists(kindFolder) ? kindFolder : job.downloaded);
    QString error;
    Placement content;
    if (!IsRealFolder(kindFolder, &error) || !Plan(job.contentFolder, name, kindFolder, stamp, &content, &error) ||
        !Stage(&content, sameVolume, &error)) {
        job.result = Failure(InstallStatus::CannotPlace, error, job.result.item);
        return false;
    }
    // A thumbnail that is not there does not stop the installation; one that cannot be placed
    // does, and takes the content's staged copy with it.
    Placement picture;
    bool withPicture = false;
    if (!thumbnail.isEmpty() && IsThumbnailName(thumbnail)) {
        QString thumbnailFolder = kindFolder;
        if (job.kind != ContentKind::Mesh)
            thumbnailFolder = MakeFolder(kindFolder + QLatin1Char('/') + QLatin1String(Constants::ThumbnailsFolder));
        if (!IsRealFolder(thumbnailFolder, &error)) {
            Discard({&content});
            job.result = Failure(InstallStatus::CannotPlace, error, job.result.item);
            return false;
        }
        QString missing;
        withPicture = Plan(job.contentFolder, thumbnail, thumbnailFolder, stamp, &picture, &missing);
        if (withPicture && !Stage(&picture, sameVolume, &error)) {
            Discard({&content});
            job.result = Failure(InstallStatus::CannotPlace, error, job.result.item);
            return false;
        }
    }
    QList<Placement *> placements{&content};
    if (withPicture)
        placements.prepend(&picture);
    if (!job.Commit()) {
        Discard(placements);
        job.result = Failure(InstallStatus::Canceled, QString(), job.result.item);
        return false;
    }
    // The thumbnail first: the host lists content files, and one never stands there without
    // its picture.
    for (Placement *placement : placements) {
        if (!Move(placement, &error)) {
            Discard(placements);
            job.result = Failure(InstallStatus::CannotPlace, error, job.result.item);
            return false;
        }
    }
    job.content = content.target;
    job.thumbnail = withPicture ? picture.target : QString();

    // Registered before the host hears of it: a process killed from here on leaves an item
    // that Installed Content lists and can remove, never files nothing knows of.
    InstalledItem installed;
    // An update takes the place of the old item with its addresses; this one first, as the
    // validators are this one's.
    installed.sources << job.download.source;
    if (job.replaced)
        installed.sources << job.replaced->sources;
    installed.kind = job.kind;
    installed.name = name;
    installed.files << job.content;
    if (!job.thumbnail.isEmpty())
        installed.files << job.thumbnail;
    installed.size = job.download.size;
    installed.sha256 = job.sha256;
    installed.etag = job.download.etag;
    installed.lastModified = job.download.lastModified;
    installed.installedAt = QDateTime::currentDateTimeUtc();
    job.installedFiles = installed.files;
    // Changed on a fresh reading: the one the installation began with may be stale by now.
    std::lock_guard<std::recursive_mutex> lock(ContentRegistry::ChangeLock());
    job.registry.Load();
    job.registry.Put(installed);
    if (!job.registry.Save())
        job.result.registryError = job.registry.ErrorString();
    job.result.status = InstallStatus::Installed;
    // Kept in the Unknown folder and listed like the rest, so that it can be removed; the
    // host has no place for it, and the user hears why.
    if (job.kind == ContentKind::Unknown) {
        job.result.status = InstallStatus::UnknownKind;
        job.result.message = Tr("unknown content type \"%1\"").arg(type);
    }
    return true;
}

void HandToHost(ContentKind kind, const QString &content, const QString &thumbnail)
{
    kelvara::HostKernel *kernel = kelvara::Kernel();
    switch (kind) {
    case ContentKind::Stamp:
    case ContentKind::Stencil:
        kernel->TrayAccessor()->AddAndSelectTrayItem(ContentKindName(kind), content, thumbnail);
        break;
    case ContentKind::Mesh:
        kernel->AddToCreateMeshMenu(QFileInfo(content));
        kernel->Interface()->Load(content, kelvara::Scene::LoadData::ByMerge(true));
        break;
    case ContentKind::Unknown:
        break;
    }
}

} // namespace

Installer::Installer(QObject *parent) : QObject(parent), m_worker(new FileWorker)
{
    qRegisterMetaType<Hivora::InstallResult>();
}

Installer::~Installer()
{
    Cancel();
    m_worker.reset();
    // The archive goes now, so that no later download of it meets an earlier run's file; an
    // extraction is left to the next start's clean-up.
    if (m_job) {
        QFile::remove(m_job->download.partPath);
        QFile::remove(m_job->download.savePath);
    }
}

bool Installer::Cancel()
{
    if (!m_job)
        return false;
    int running = Job::Running;
    return m_job->state.compare_exchange_strong(running, Job::Canceled) || running == Job::Canceled;
}

void Installer::Install(const CompletedDownload &download)
{
    Q_ASSERT(!m_job);
    const std::shared_ptr<Job> job = std::make_shared<Job>(
        download, Folder(DirectoryKind::Temp), Folder(DirectoryKind::Downloaded), ContentRegistry::DefaultPath());
    m_job = job;
    m_worker->Run<bool>(
        this, [job]() { return Verify(*job); },
        [this, job](bool verified) {
            if (!verified) {
                End();
                return;
            }
            emit Committed();
            Next(job->present ? &Installer::HandOver : &Installer::Extract);
        });
}

void Installer::Next(void (Installer::*step)())
{
    QMetaObject::invokeMethod(
        this, [this, step]() { (this->*step)(); }, Qt::QueuedConnection);
}

void Installer::Extract()
{
    const std::shared_ptr<Job> job = m_job;
    if (job->IsCanceled()) {
        job->result = Failure(InstallStatus::Canceled, QString(), job->result.item);
        CleanUp();
        return;
    }
    // An archive holds its content in a folder of its own name, X.zip in X.
    const QString savePath = job->download.savePath;
    const bool archive = savePath.endsWith(QLatin1String(Constants::ArchiveSuffix), Qt::CaseInsensitive);
    job->contentFolder = archive ? job->temp + QLatin1Char('/') + QFileInfo(savePath).completeBaseName() : job->temp;
    kelvara::HostKernel *kernel = kelvara::Kernel();
    if (!kernel->ExtractArchiveFile(savePath, job->temp)) {
        QString error = kernel->ArchiveErrorString();
        if (kernel->ArchiveErrorCode() == kelvara::ArchiveError::LimitExceeded) {
            // The user hears the gist; what exactly was too large or damaged is for the log.
            qCDebug(lcTransfer) << "Installer:" << error;
            error = Tr("archive too large or damaged");
        }
        job->result = Failure(InstallStatus::UnpackFailed, error, job->result.item);
        CleanUp();
        return;
    }
    m_worker->Run<bool>(
        this, [job]() { return Place(*job); },
        [this](bool placed) {
            if (placed)
                HandOver();
            else
                CleanUp();
        });
}

void Installer::HandOver()
{
    const std::shared_ptr<Job> job = m_job;
    if (job->present) {
        // The same archive again: the host is handed what is there, nothing is copied.
        if (!job->IsCanceled())
            HandToHost(job->present->kind, job->present->Content(), job->present->files.value(1));
        if (job->replaced)
            ContentRegistry::RemoveFromHost(*job->replaced, job->present->files);
        if (job->sourcesChanged)
            emit InstalledContentChanged();
    } else {
        HandToHost(job->kind, job->content, job->thumbnail);
        // An update: the old item leaves the host once the new one is in place and handed over.
        if (job->replaced)
            ContentRegistry::RemoveFromHost(*job->replaced, job->installedFiles);
        // With the hand-over, as the host's tray: whoever lists the registry sees the item as
        // soon as the host does.
        emit InstalledContentChanged();
    }
    Next(&Installer::CleanUp);
}

void Installer::CleanUp()
{
    const std::shared_ptr<Job> job = m_job;
    m_worker->Run(
        this,
        [job, kept = m_kept]() {
            const InstallStatus status = job->result.status;
            if (job->replaced && (status == InstallStatus::Installed || status == InstallStatus::UnknownKind))
                ContentRegistry::RemoveFiles(job->downloaded, *job->replaced, job->installedFiles);
            if (job->replaced && job->present && status == InstallStatus::AlreadyInstalled)
                ContentRegistry::RemoveFiles(job->downloaded, *job->replaced, job->present->files);
            // What no metadata describes is of unknown kind, and its folder is made as the
            // installation of any kind makes its own.
            if ((status == InstallStatus::UnpackFailed || status == InstallStatus::NoMetadata) &&
                !job->downloaded.isEmpty())
                MakeFolder(MakeFolder(job->downloaded) + QLatin1Char('/') + ContentKindFolder(ContentKind::Unknown));
            EmptyFolder(job->temp, kept);
        },
        [this]() { End(); });
}

void Installer::End()
{
    const std::shared_ptr<Job> job = std::move(m_job);
    InstallResult &result = job->result;
    if (job->present) {
        result.kind = ContentKindName(job->present->kind);
        result.file = job->present->Content();
    } else if (!job->content.isEmpty()) {
        result.kind = ContentKindName(job->kind);
        result.file = job->content;
    }
    emit Finished(result);
}

void Installer::RemoveLeftovers(std::function<void()> done)
{
    const QString temp = Folder(DirectoryKind::Temp);
    const QString downloaded = Folder(DirectoryKind::Downloaded);
    const QString registry = ContentRegistry::DefaultPath();
    m_worker->Run(
        this,
        [temp, downloaded, registry, kept = m_kept]() {
            // Temp holds nothing between transfers but paused ones' part files: whatever else
            // is there, a killed run left.
            EmptyFolder(temp, kept);
            {
                std::lock_guard<std::recursive_mutex> lock(ContentRegistry::ChangeLock());
                RemoveSaveLeftovers(registry);
            }
            RemoveUnlistedParts(downloaded, registry);
        },
        std::move(done));
}

} // namespace Hivora
