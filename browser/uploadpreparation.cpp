// The upload preparation of the community window: log-in check, file checks, mesh archive.
#include "hivorabrowser.h"

#include "core/community.h"
#include "core/constants.h"
#include "core/contentkind.h"
#include "core/status.h"
#include "network/httpsyncrequest.h"
#include "network/networkaccessmanager.h"
#include "transfer/uploadmanager.h"

#include <kelvara/kernel.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <memory>

namespace Hivora
{

namespace
{

// The file types the site takes, for every kind: a file's whole suffix must be one of these,
// in any letter case. The refusal names them from here, so its advice cannot go stale.
const char *const AcceptedSuffixes[] = {"jpg", "jpeg", "tif", "tiff", "png", "kvl", "obj"};
// The site stores the archive under this name, the X's replaced.
const char MeshArchiveTemplate[] = "KelvaraMeshArchiveXXXXXX.zip";
const char ScratchFolderTemplate[] = "KelvaraUpload-XXXXXX";

bool IsAcceptedSuffix(const QString &suffix)
{
    for (const char *accepted : AcceptedSuffixes)
        if (suffix.compare(QLatin1String(accepted), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QString AcceptedSuffixList()
{
    QStringList names;
    for (const char *accepted : AcceptedSuffixes)
        names.append(QLatin1String(accepted));
    return names.join(QLatin1String(", "));
}

// Packs the mesh file into a fresh archive. The archive's name is taken inside a folder of
// our own (owner-only) rather than in the shared temporary folder, where another user could
// plant a link under a name that has been reserved and then freed. The folder is handed back
// so it can be removed once the upload has ended. Answers why it failed, or an empty text.
QString CreateMeshArchive(const QString &mesh, QString *archive, std::unique_ptr<QTemporaryDir> *scratch)
{
    auto dir = std::make_unique<QTemporaryDir>(
        QStringLiteral("%1/%2").arg(QDir::tempPath(), QLatin1String(ScratchFolderTemplate)));
    if (!dir->isValid())
        return dir->errorString();
    QFile::setPermissions(dir->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    {
        QTemporaryFile reserve(QStringLiteral("%1/%2").arg(dir->path(), QLatin1String(MeshArchiveTemplate)));
        if (!reserve.open())
            return reserve.errorString();
        *archive = reserve.fileName();
    }
    kelvara::HostKernel *kernel = kelvara::Kernel();
    if (!kernel->CreateArchiveFile(*archive, QStringList{mesh}))
        return kernel->ArchiveErrorString();
    *scratch = std::move(dir);
    return QString();
}

// A warning box with a single OK button. Not QMessageBox::warning: that box lives on the stack
// as the window's child, and the window may be deleted while the box waits (the host shutting
// down), which would delete the box twice.
void Warn(QWidget *parent, const QString &title, const QString &text)
{
    QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
    box->exec();
    delete box.data();
}

} // namespace

void HivoraBrowser::UploadFiles(const QStringList &files, int kind)
{
    // The check waits in a nested event loop, in which this window may be closed and deleted.
    QPointer<HivoraBrowser> self(this);
    const bool loggedIn = IsLoggedIn();
    if (!self) {
        ReportStatus(StatusType::Notice, tr("Upload canceled."));
        return;
    }

    const QString title = tr(Constants::PluginTitle);
    if (!loggedIn) {
        // Before the box: the line would otherwise keep an earlier upload's "Upload completed.".
        ReportStatus(StatusType::Warning, tr("Upload canceled: you are not logged in."));
        Warn(this, title,
             tr("You are not currently logged in. Please go to the Kelvara Community "
                "and log in before uploading a file."));
        return;
    }

    for (const QString &path : files) {
        const QString suffix = QFileInfo(path).suffix();
        if (!IsAcceptedSuffix(suffix)) {
            Warn(this, title,
                 tr("File type %1 is unsupported by the Kelvara Community. Please use one of: %2.")
                     .arg(suffix, AcceptedSuffixList()));
            return;
        }
    }

    if (ContentKindFromHostIndex(kind) != ContentKind::Mesh) {
        UploadManager::Instance()->Upload(files, kind);
        return;
    }

    if (files.size() < 2) {
        Warn(this, title, tr("A mesh upload needs a preview image and a mesh file."));
        return;
    }

    // The preview image, then the archive holding the mesh file; further paths are dropped.
    QString archive;
    std::unique_ptr<QTemporaryDir> scratch;
    if (QString failure = CreateMeshArchive(files.at(1), &archive, &scratch); !failure.isEmpty()) {
        ReportStatus(StatusType::Error,
                     tr("Upload failed: cannot pack %1 (%2)").arg(QFileInfo(files.at(1)).fileName(), failure));
        return;
    }
    UploadManager::Instance()->Upload(QStringList{files.at(0), archive}, kind, std::move(scratch));
}

bool HivoraBrowser::IsLoggedIn()
{
    QByteArray answer;
    {
        HttpSyncRequest request(NetworkAccessManager::Instance());
        // Whether the request worked is not asked: a failed check counts as logged in, and
        // the upload itself then reports the failure.
        request.SyncNetGet(Community::CheckLoginUrl(), &answer);
    }
    const int nul = answer.indexOf('\0');
    if (nul >= 0)
        answer.truncate(nul);
    return answer != "0";
}

} // namespace Hivora
