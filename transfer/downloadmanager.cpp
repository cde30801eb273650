#include "downloadmanager.h"

#include "constants.h"
#include "contentregistry.h"
#include "progresstext.h"
#include "transferprogressdialog.h"

#include "core/constants.h"
#include "core/contentkind.h"
#include "core/environment.h"
#include "core/logging.h"
#include "core/metadatareader.h"
#include "core/status.h"
#include "network/constants.h"
#include "network/networkaccessmanager.h"

#include <kelvara/kernel.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>

namespace Hivora
{

namespace
{

DownloadManager *s_instance = nullptr;

constexpr int ChunkSize = 256 * 1024;
// A reply waiting for its turn only needs to keep its connection.
constexpr qint64 QueuedReadBufferSize = qint64{64} * 1024;
// Laying out the label costs far more than moving the bar, and at loopback speeds a report
// comes every few dozen KiB: the label shows the latest report, re-rendered at most this often.
constexpr int LabelInterval = 100;
constexpr qint64 CompareChunk = qint64{64} * 1024;

QString Folder(DirectoryKind kind)
{
    Environment *environment = Environment::Current();
    return environment ? environment->Directory(kind) : QString();
}

QString TempFolder()
{
    return Folder(DirectoryKind::Temp);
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

void EmptyFolder(const QString &path)
{
    // No community folder (no preference node): an empty path would be the current directory.
    if (path.isEmpty())
        return;
    QDir dir(path);
    const QFileInfoList files = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::NoSort);
    for (const QFileInfo &file : files)
        QFile::remove(file.filePath());
    const QFileInfoList folders =
        dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::NoSort);
    for (const QFileInfo &folder : folders) {
        // A link is removed itself; its target is never emptied.
        if (folder.isSymLink())
            QFile::remove(folder.filePath());
        else
            QDir(folder.filePath()).removeRecursively();
    }
}

} // namespace

DownloadManager::DownloadManager(QWidget *parentWidget)
    : m_parentWidget(parentWidget), m_progressDialog(new TransferProgressDialog(parentWidget))
{
    ResetProgress();
    connect(m_progressDialog.data(), &QProgressDialog::canceled, this, &DownloadManager::Cancel);
    m_labelTimer.setSingleShot(true);
    m_labelTimer.setInterval(LabelInterval);
    connect(&m_labelTimer, &QTimer::timeout, this, [this]() {
        if (m_labelPending)
            RenderLabel();
    });
}

DownloadManager::~DownloadManager()
{
    if (s_instance == this)
        s_instance = nullptr;
    // Transfers that can no longer be followed are stopped, without calling back into us.
    for (const Pending &pending : qAsConst(m_queue)) {
        if (pending.reply) {
            pending.reply->disconnect(this);
            pending.reply->abort();
        }
    }
    // The plug-in shuts down with a transfer running: it is canceled like one the user stops.
    if (m_reply) {
        m_reply->disconnect(this);
        ReportStatus(StatusType::Notice, tr("Download canceled."));
        m_reply->abort();
        m_saveFile.close();
        m_saveFile.remove();
    }
    delete m_progressDialog.data();
}

DownloadManager *DownloadManager::Instance()
{
    if (!s_instance)
        s_instance = new DownloadManager;
    return s_instance;
}

void DownloadManager::DestroyInstance()
{
    delete s_instance;
    s_instance = nullptr;
}

void DownloadManager::Download(const QNetworkRequest &request)
{
    if (request.url().isEmpty())
        return;
    if (m_busy) {
        m_queue.append({nullptr, request, true});
        return;
    }
    UnsupportedContent(Send(request));
}

void DownloadManager::Download(const QUrl &url)
{
    Download(QNetworkRequest(url));
}

QNetworkReply *DownloadManager::Send(QNetworkRequest request) const
{
    // Qt 5 does not follow redirects unless asked; without this the redirect's own body
    // would be saved as the download. Never from https down to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply *reply = NetworkAccessManager::Instance()->get(request);
    // Bounded before the first byte can arrive (queued requests are only sent in their turn).
    reply->setReadBufferSize(NetworkConstants::ReplyReadBufferSize);
    return reply;
}

void DownloadManager::UnsupportedContent(QNetworkReply *reply)
{
    if (!reply || reply->url().isEmpty())
        return;
    bool ok = false;
    const int length = reply->header(QNetworkRequest::ContentLengthHeader).toInt(&ok);
    if (ok && length == 0)
        return;
    if (reply == m_reply)
        return;
    for (const Pending &pending : qAsConst(m_queue)) {
        if (pending.reply == reply)
            return;
    }
    if (m_busy) {
        reply->setReadBufferSize(QueuedReadBufferSize);
        m_queue.append({reply, QNetworkRequest(), false});
        return;
    }
    Take(reply);
}

void DownloadManager::Take(QNetworkReply *reply)
{
    m_busy = true;
    reply->setReadBufferSize(NetworkConstants::ReplyReadBufferSize);

    // The overwrite question runs a nested event loop: the reply and the manager itself may
    // be gone when it returns.
    QPointer<DownloadManager> self(this);
    QPointer<QNetworkReply> guard(reply);
    const QString path = SaveFileName(reply->url());
    if (!self) {
        if (guard)
            guard->abort();
        return;
    }
    if (!guard || path.isEmpty()) {
        // Declined, or the reply went while the question was open.
        ReportStatus(StatusType::Notice, tr("Download canceled."));
        if (guard) {
            reply->abort();
            reply->deleteLater();
        }
        Done();
        return;
    }
    m_saveFile.setFileName(path);

    if (reply->attribute(QNetworkRequest::SourceIsFromCacheAttribute) == QVariant(true)) {
        const QUrl url = reply->url();
        reply->abort();
        reply->deleteLater();
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, int(QNetworkRequest::AlwaysNetwork));
        reply = Send(request);
    }
    SetReply(reply);
}

QString DownloadManager::SaveFileName(const QUrl &url)
{
    QString folder = TempFolder();
    if (!folder.isEmpty())
        folder += QLatin1Char('/');
    const QFileInfo info(url.path());
    QString baseName = info.completeBaseName();
    // "." and ".." would make the content folder of installation the Temp folder or its parent.
    if (baseName.isEmpty() || baseName == QLatin1String(".") || baseName == QLatin1String("..")) {
        baseName = QLatin1String(Constants::UnnamedDownload);
        qCDebug(lcTransfer) << "DownloadManager:: downloading unknown file:" << url;
    }
    QString path = folder + baseName + QLatin1Char('.') + info.suffix();

    if (QFile::exists(path)) {
        // On the heap: the parent widget may go, and take the box with it, while it is open.
        QPointer<QMessageBox> box =
            new QMessageBox(QMessageBox::Question, tr(Constants::PluginTitle),
                            tr("There already exists a file called %1 in the current directory. Overwrite?").arg(path),
                            QMessageBox::Ok | QMessageBox::Cancel, DialogParent());
        box->setDefaultButton(QMessageBox::Cancel);
        box->setEscapeButton(QMessageBox::Cancel);
        QPointer<DownloadManager> self(this);
        const int answer = box->exec();
        delete box.data();
        // A manager destroyed meanwhile has no transfer to overwrite the file for.
        if (!self || answer != QMessageBox::Ok)
            return QString();
        QFile::remove(path);
    }
    return path;
}

void DownloadManager::SetReply(QNetworkReply *reply)
{
    m_reply = reply;
    // With its parents: the community folder itself only exists once the host has reported
    // its preference, and a first download must not fail for want of it.
    const QString temp = TempFolder();
    if (!temp.isEmpty() && !QDir(temp).exists())
        QDir().mkpath(temp);
    m_downloadUrl = reply->url();
    m_canceled = false;
    m_dataSeen = false;
    m_archiveHash.Reset();
    m_archiveSize = 0;

    connect(reply, &QNetworkReply::readyRead, this, &DownloadManager::DownloadReadyRead);
    connect(reply, &QNetworkReply::errorOccurred, this, &DownloadManager::Error);
    connect(reply, &QNetworkReply::downloadProgress, this, &DownloadManager::DownloadProgress);
    connect(reply, &QNetworkReply::metaDataChanged, this, &DownloadManager::MetaDataChanged);
    connect(reply, &QNetworkReply::finished, this, &DownloadManager::Finished);

    m_progressDialog->SetTransferRunning(true);
    ResetProgress();
    m_rateTimer.start();
    m_labelTimer.stop();
    m_labelPending = false;

    if (reply->error() != QNetworkReply::NoError) {
        Error(reply->error());
        Finished();
        return;
    }
    // A reply can end while the overwrite question or the queue kept it unconnected; its
    // finished() has then already gone by.
    if (reply->isFinished()) {
        Finished();
        return;
    }
    // What arrived meanwhile is written now: a full read buffer brings no further readyRead.
    if (reply->bytesAvailable() > 0)
        DownloadReadyRead();
}

void DownloadManager::ResetProgress()
{
    m_progressDialog->setWindowTitle(tr(Constants::PluginTitle));
    m_progressDialog->setMaximum(0);
    m_progressDialog->setValue(0);
}

// A slot also runs as a plain call (from SetReply, Finished or Cancel): only a signal of
// another reply is none of the current transfer's business.
bool DownloadManager::IsCurrent(QObject *sender) const
{
    return m_reply && (sender == m_reply || !qobject_cast<QNetworkReply *>(sender));
}

void DownloadManager::DownloadReadyRead()
{
    if (!IsCurrent(sender()))
        return;
    m_dataSeen = true;
    if (m_canceled || m_saveFile.fileName().isEmpty())
        return;
    if (!m_saveFile.isOpen() && !m_saveFile.open(QIODevice::WriteOnly)) {
        ReportStatus(StatusType::Error, tr("Error opening save file: %1").arg(m_saveFile.errorString()));
        // With a bounded read buffer, data left unread would stall the reply for good; the
        // transfer cannot be saved anyway and ends at the existence check of Finished().
        m_reply->skip(m_reply->bytesAvailable());
        return;
    }
    // In pieces through one buffer: readAll() would copy a whole backlog (a reply handed
    // over late can hold many megabytes) into one more array of the same size.
    if (m_chunk.size() != ChunkSize)
        m_chunk.resize(ChunkSize);
    bool failed = false;
    for (;;) {
        const qint64 n = m_reply->read(m_chunk.data(), ChunkSize);
        if (n <= 0)
            break;
        if (m_saveFile.write(m_chunk.constData(), n) == -1)
            failed = true;
        m_archiveHash.Add(m_chunk.constData(), n);
        m_archiveSize += n;
    }
    if (failed)
        ReportStatus(StatusType::Error, tr("Error saving: %1").arg(m_saveFile.errorString()));
}

void DownloadManager::Error(QNetworkReply::NetworkError)
{
    if (!IsCurrent(sender()))
        return;
    qCDebug(lcTransfer) << "DownloadManager::Error" << m_reply->errorString() << m_downloadUrl;
    if (!m_canceled)
        ReportStatus(StatusType::Error, tr("Network Error: %1").arg(m_reply->errorString()));
}

void DownloadManager::DownloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    if (!IsCurrent(sender()))
        return;
    if (m_reply->error() != QNetworkReply::NoError || m_canceled)
        return;

    if (bytesTotal == -1) {
        ResetProgress();
    } else {
        const ProgressText::BarRange bar = ProgressText::Bar(bytesReceived, bytesTotal);
        m_progressDialog->setValue(bar.value);
        m_progressDialog->setMaximum(bar.maximum);
    }

    m_labelReceived = bytesReceived;
    m_labelTotal = bytesTotal;
    m_labelElapsed = m_rateTimer.elapsed();
    m_labelPending = true;
    if (!m_labelTimer.isActive())
        RenderLabel();
}

void DownloadManager::RenderLabel()
{
    m_labelPending = false;
    m_labelTimer.start();
    m_progressDialog->setLabelText(ProgressText::Label(tr("Downloading %1\n%2 of %3 %4 (%5 %6)"),
                                                       ProgressText::FileName(m_saveFile.fileName()), m_labelReceived,
                                                       m_labelTotal, m_labelElapsed));
}

void DownloadManager::MetaDataChanged() {}

void DownloadManager::Finished()
{
    if (!IsCurrent(sender()))
        return;
    QNetworkReply *reply = m_reply;
    if (!m_dataSeen || (m_saveFile.isOpen() && reply->bytesAvailable() > 0))
        DownloadReadyRead();
    m_progressDialog->SetTransferRunning(false);
    m_labelTimer.stop();
    m_labelPending = false;
    m_saveFile.close();

    reply->disconnect(this);
    m_reply = nullptr;

    if (m_canceled || reply->error() != QNetworkReply::NoError || !m_saveFile.exists()) {
        Done();
        return;
    }
    ReportStatus(StatusType::Notice, tr("Download completed."));
    m_etag = QString::fromLatin1(reply->rawHeader("ETag"));
    m_lastModified = QString::fromLatin1(reply->rawHeader("Last-Modified"));
    InstallContent();
    Done();
}

void DownloadManager::Cancel()
{
    if (!m_reply)
        return;
    ReportStatus(StatusType::Notice, tr("Download canceled."));
    m_progressDialog->hide();
    m_canceled = true;
    m_reply->abort();
    if (m_saveFile.exists())
        m_saveFile.remove();
}

void DownloadManager::Done()
{
    m_busy = false;
    if (!m_queue.isEmpty())
        QTimer::singleShot(0, this, &DownloadManager::StartNext);
}

void DownloadManager::StartNext()
{
    while (!m_busy && !m_queue.isEmpty()) {
        const Pending next = m_queue.takeFirst();
        if (next.isRequest)
            UnsupportedContent(Send(next.request));
        else if (next.reply) // gone meanwhile: nothing to do
            Take(next.reply);
    }
}

void DownloadManager::InstallContent()
{
    const QString temp = TempFolder();
    const QString savePath = m_saveFile.fileName();
    QString item = QFileInfo(savePath).fileName();
    const QString failure = Install(savePath, temp, &item);
    if (!failure.isEmpty())
        ReportStatus(StatusType::Error, tr("Installation failed: %1 (%2)").arg(item, failure));
    EmptyFolder(temp);
}

QString DownloadManager::Install(const QString &savePath, const QString &temp, QString *item)
{
    ContentRegistry registry(ContentRegistry::DefaultPath());
    registry.Load();
    const QString source = m_downloadUrl.toString();
    const QString sha256 = QString::fromLatin1(m_archiveHash.Result());
    const InstalledItem *previous = registry.Find(source);
    if (previous && previous->sha256 == sha256) {
        // The same archive again: the host is handed what is there, nothing is copied.
        *item = previous->name;
        HandOver(previous->kind, QString(), previous->Content(), previous->files.value(1));
        ReportStatus(StatusType::Notice, tr("Already installed: %1").arg(previous->name));
        return QString();
    }

    QString contentFolder;
    if (QString failure = Unpack(savePath, temp, &contentFolder); !failure.isEmpty())
        return failure;

    const QString metadataPath = contentFolder + QLatin1Char('/') + QLatin1String(Constants::MetadataFileName);
    if (!QFileInfo(metadataPath).isFile())
        return tr("the archive holds no %1").arg(QLatin1String(Constants::MetadataFileName));
    const MetadataReader metadata(metadataPath);
    const QString type = metadata.Value(QLatin1String(Constants::MetadataTypeKey)).toLower();
    const QString name = metadata.Value(QLatin1String(Constants::MetadataNameKey));
    const QString thumbnail = metadata.Value(QLatin1String(Constants::MetadataThumbnailKey));
    if (!name.isEmpty())
        *item = name;
    if (!IsPlainFileName(name))
        return tr("%1 names no file of the archive").arg(QLatin1String(Constants::MetadataFileName));

    const ContentKind kind = ContentKindFromType(type);
    const QString kindFolder = KindFolder(kind);
    const QString stamp = QDateTime::currentDateTime().toString(QLatin1String(Constants::DateStampFormat));
    QString contentPath;
    if (QString failure = CopyIn(contentFolder, name, kindFolder, stamp, &contentPath); !failure.isEmpty())
        return failure;

    // A thumbnail that cannot be copied alone does not stop the installation.
    QString thumbnailPath;
    if (!thumbnail.isEmpty()) {
        QString thumbnailFolder = kindFolder;
        if (kind != ContentKind::Mesh)
            thumbnailFolder = MakeFolder(kindFolder + QLatin1Char('/') + QLatin1String(Constants::ThumbnailsFolder));
        if (!IsPlainFileName(thumbnail) ||
            !CopyIn(contentFolder, thumbnail, thumbnailFolder, stamp, &thumbnailPath).isEmpty())
            thumbnailPath.clear();
    }

    if (QString failure = HandOver(kind, type, contentPath, thumbnailPath); !failure.isEmpty())
        return failure;

    InstalledItem installed;
    installed.source = source;
    installed.kind = kind;
    installed.name = name;
    installed.files << contentPath;
    if (!thumbnailPath.isEmpty())
        installed.files << thumbnailPath;
    installed.size = m_archiveSize;
    installed.sha256 = sha256;
    installed.etag = m_etag;
    installed.lastModified = m_lastModified;
    installed.installedAt = QDateTime::currentDateTimeUtc();
    // An update: the old item goes once the new one is in place and handed over.
    if (previous)
        ContentRegistry::RemoveInstalled(*previous, installed.files);
    registry.Put(installed);
    if (!registry.Save())
        ReportStatus(StatusType::Warning, tr("Installed %1, but the list of installed content could not be saved: %2")
                                              .arg(name, registry.ErrorString()));
    emit InstalledContentChanged();
    return QString();
}

QString DownloadManager::Unpack(const QString &savePath, const QString &temp, QString *contentFolder)
{
    // An archive holds its content in a folder of its own name, X.zip in X.
    const bool archive = savePath.endsWith(QLatin1String(Constants::ArchiveSuffix), Qt::CaseInsensitive);
    *contentFolder = archive ? temp + QLatin1Char('/') + QFileInfo(savePath).completeBaseName() : temp;
    kelvara::HostKernel *kernel = kelvara::Kernel();
    if (!kernel->ExtractArchiveFile(savePath, temp))
        return kernel->ArchiveErrorString();
    return QString();
}

QString DownloadManager::KindFolder(ContentKind kind)
{
    const QString downloaded = MakeFolder(Folder(DirectoryKind::Downloaded));
    return MakeFolder(downloaded + QLatin1Char('/') + ContentKindFolder(kind));
}

QString DownloadManager::MakeFolder(const QString &path)
{
    if (!QDir(path).exists())
        QDir().mkdir(path);
    return path;
}

QString DownloadManager::CopyIn(const QString &from, const QString &name, const QString &folder, const QString &stamp,
                                QString *target)
{
    const QString source = from + QLatin1Char('/') + name;
    if (!QFileInfo(source).isFile())
        return tr("%1 is not in the archive").arg(name);
    // The stamp has a one-second grain and no leading zeros ("19111" is 19:01:11 and
    // 19:11:01): a different file already under the name gets a free name beside it, never
    // handed over in the new one's place; the same file is used as it is.
    const QFileInfo info(name);
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    const QString base = info.suffix().isEmpty() ? name : info.completeBaseName();
    *target = folder + QLatin1Char('/') + stamp + name;
    for (int counter = 2; QFileInfo::exists(*target); ++counter) {
        if (SameContent(source, *target))
            return QString();
        *target = folder + QLatin1Char('/') + stamp + base + QLatin1Char('-') + QString::number(counter) + suffix;
    }
    QFile file(source);
    if (!file.copy(*target))
        return tr("cannot copy %1 to %2: %3").arg(name, folder, file.errorString());
    return QString();
}

bool DownloadManager::SameContent(const QString &a, const QString &b)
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

QString DownloadManager::HandOver(ContentKind kind, const QString &type, const QString &content,
                                  const QString &thumbnail)
{
    kelvara::HostKernel *kernel = kelvara::Kernel();
    switch (kind) {
    case ContentKind::Stamp:
    case ContentKind::Stencil:
        kernel->TrayAccessor()->AddAndSelectTrayItem(ContentKindName(kind), content, thumbnail);
        return QString();
    case ContentKind::Mesh:
        kernel->AddToCreateMeshMenu(QFileInfo(content));
        kernel->Interface()->Load(content, kelvara::Scene::LoadData::ByMerge(true));
        return QString();
    case ContentKind::Unknown:
        break;
    }
    // Kept in the Unknown folder, but the host has no place for it.
    return tr("unknown content type \"%1\"").arg(type);
}

QWidget *DownloadManager::DialogParent() const
{
    if (m_parentWidget)
        return m_parentWidget.data();
    const Environment *environment = Environment::Current();
    return environment ? environment->DialogParent() : nullptr;
}

} // namespace Hivora
