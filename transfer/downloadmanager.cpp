#include "downloadmanager.h"

#include "constants.h"
#include "contentdigest.h"
#include "contentregistry.h"
#include "installer.h"
#include "progresstext.h"
#include "resumepolicy.h"
#include "transferprogressdialog.h"

#include "core/constants.h"
#include "core/contentkind.h"
#include "core/environment.h"
#include "core/filenames.h"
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
#include <QSet>
#include <QStorageInfo>
#include <QTimer>

#include <optional>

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
constexpr int DefaultStallTimeout = 60 * 1000;

// Whether the file begins as a zip archive but lacks its end: the end-of-central-directory
// record, whose comment runs to the last byte. Anything else is left to the installer to judge.
bool ArchiveCutShort(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.read(4) != QByteArrayLiteral("PK\x03\x04"))
        return false;
    constexpr int EndRecordSize = 22;
    constexpr int LongestComment = 0xFFFF;
    if (!file.seek(qMax(qint64{0}, file.size() - EndRecordSize - LongestComment)))
        return false;
    const QByteArray tail = file.readAll();
    const QByteArray signature = QByteArrayLiteral("PK\x05\x06");
    for (int at = tail.lastIndexOf(signature); at >= 0; at = at > 0 ? tail.lastIndexOf(signature, at - 1) : -1) {
        if (at + EndRecordSize > tail.size())
            continue;
        const int comment = uchar(tail.at(at + 20)) | uchar(tail.at(at + 21)) << 8;
        if (at + EndRecordSize + comment == tail.size())
            return false;
    }
    return true;
}

QString Folder(DirectoryKind kind)
{
    Environment *environment = Environment::Current();
    return environment ? environment->Directory(kind) : QString();
}

QString TempFolder()
{
    return Folder(DirectoryKind::Temp);
}

} // namespace

DownloadManager::DownloadManager(QWidget *parentWidget)
    : m_parentWidget(parentWidget), m_progressDialog(new TransferProgressDialog(parentWidget)),
      m_installer(new Installer)
{
    connect(m_installer.get(), &Installer::Committed, this,
            [this]() { ReportStatus(StatusType::Notice, tr("Download completed.")); });
    connect(m_installer.get(), &Installer::Finished, this, &DownloadManager::InstallEnded);
    connect(m_installer.get(), &Installer::InstalledContentChanged, this, &DownloadManager::InstalledContentChanged);
    ResetProgress();
    connect(m_progressDialog.data(), &QProgressDialog::canceled, this, &DownloadManager::Cancel);
    m_labelTimer.setSingleShot(true);
    m_labelTimer.setInterval(LabelInterval);
    connect(&m_labelTimer, &QTimer::timeout, this, [this]() {
        if (m_labelPending)
            RenderLabel();
    });
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &DownloadManager::Resume);
    m_stallTimer.setSingleShot(true);
    m_stallTimer.setInterval(DefaultStallTimeout);
    connect(&m_stallTimer, &QTimer::timeout, this, &DownloadManager::Stalled);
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
    // The plug-in shuts down with a transfer running or waiting to ask again: it is canceled
    // like one the user stops.
    if (m_reply || m_retryTimer.isActive()) {
        ReportStatus(StatusType::Notice, tr("Download canceled."));
        Detach();
        m_saveFile.close();
        m_saveFile.remove();
    }
    // An installation stops where it is, unless its files are in place already; the worker
    // finishes the file it is on, and the next start removes what is left in Temp.
    if (m_installer->IsRunning() && m_installer->Cancel())
        ReportStatus(StatusType::Notice, tr("Download canceled."));
    m_installer.reset();
    delete m_progressDialog.data();
}

DownloadManager *DownloadManager::Instance()
{
    if (!s_instance)
        s_instance = new DownloadManager;
    return s_instance;
}

DownloadManager *DownloadManager::Existing()
{
    return s_instance;
}

void DownloadManager::DestroyInstance()
{
    delete s_instance;
    s_instance = nullptr;
}

void DownloadManager::SetRetryDelays(const QList<int> &milliseconds)
{
    m_resume.SetDelays(milliseconds);
}

void DownloadManager::SetStallTimeout(int milliseconds)
{
    m_stallTimer.setInterval(milliseconds);
}

void DownloadManager::RemoveLeftovers()
{
    if (m_busy || Folder(DirectoryKind::Root).isEmpty())
        return;
    // Transfers wait until it is done: it empties the Temp folder they write to.
    m_busy = true;
    m_installer->RemoveLeftovers([this]() { Done(); });
}

void DownloadManager::Download(const QNetworkRequest &request)
{
    if (request.url().isEmpty())
        return;
    if (m_busy) {
        m_queue.append({nullptr, request, true});
        QueueChanged();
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
        // Queued: the guard is cleared once destroyed() has gone by.
        connect(reply, &QObject::destroyed, this, &DownloadManager::QueueChanged, Qt::QueuedConnection);
        QueueChanged();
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
    m_savePath = path;
    m_saveFile.setFileName(path + QLatin1String(Constants::PartSuffix));
    // A part file of this run is always removed when its transfer ends: one still there is
    // of no use.
    QFile::remove(m_saveFile.fileName());
    m_ownsReply = false;

    if (reply->attribute(QNetworkRequest::SourceIsFromCacheAttribute) == QVariant(true)) {
        const QUrl url = reply->url();
        reply->abort();
        reply->deleteLater();
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, int(QNetworkRequest::AlwaysNetwork));
        reply = Send(request);
        m_ownsReply = true;
    }
    SetReply(reply);
}

QString DownloadManager::SaveFileName(const QUrl &url)
{
    QString folder = TempFolder();
    if (!folder.isEmpty())
        folder += QLatin1Char('/');
    // Split here, not by QFileInfo: on Windows it would take a decoded '\\' or "x:" for a
    // folder or a drive, and the name would depend on the system.
    const QString urlPath = url.path();
    const QString fileName = urlPath.mid(urlPath.lastIndexOf(QLatin1Char('/')) + 1);
    const int dot = fileName.lastIndexOf(QLatin1Char('.'));
    QString baseName = dot < 0 ? fileName : fileName.left(dot);
    const QString suffix = dot < 0 ? QString() : fileName.mid(dot + 1);
    // "." and ".." would make the content folder of installation the Temp folder or its parent.
    if (baseName.isEmpty() || baseName == QLatin1String(".") || baseName == QLatin1String("..")) {
        baseName = QLatin1String(Constants::UnnamedDownload);
        qCDebug(lcTransfer) << "DownloadManager:: downloading unknown file:" << url;
    }
    // The base name is also the folder an archive unpacks into: a name of its own to make safe.
    baseName = SafeFileName(baseName);
    QString path = folder + SafeFileName(suffix.isEmpty() ? baseName : baseName + QLatin1Char('.') + suffix);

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
    // With its parents: the community folder itself only exists once the host has reported
    // its preference, and a first download must not fail for want of it.
    const QString temp = TempFolder();
    if (!temp.isEmpty() && !QDir(temp).exists())
        QDir().mkpath(temp);
    m_downloadUrl = reply->url();
    m_canceled = false;
    m_dataSeen = false;
    m_archiveHash = std::make_shared<ArchiveHasher>();
    m_archiveSize = 0;
    m_acceptsRanges = false;
    m_validator.clear();
    m_expectedSize = -1;
    m_statedSha256.clear();
    m_etag.clear();
    m_lastModified.clear();
    m_attempt = 0;

    // Over the window the user works in now, which may not be the one of the last transfer.
    m_progressDialog->SetDialogParent(DialogParent());
    m_progressDialog->SetTransferRunning(true);
    ResetProgress();
    m_rateTimer.start();
    m_labelTimer.stop();
    m_labelReported = false;
    RenderLabel();
    m_rangeAsked = false;
    Attach(reply);
}

void DownloadManager::Attach(QNetworkReply *reply)
{
    m_reply = reply;
    m_headersRead = false;
    m_stalled = false;
    m_attemptOffset = m_rangeAsked ? m_archiveSize : 0;
    // Asked again at the address the answer came from, after any redirect, with the same
    // headers.
    m_request = reply->request();
    m_request.setUrl(reply->url());

    connect(reply, &QNetworkReply::readyRead, this, &DownloadManager::DownloadReadyRead);
    connect(reply, &QNetworkReply::errorOccurred, this, &DownloadManager::Error);
    connect(reply, &QNetworkReply::downloadProgress, this, &DownloadManager::DownloadProgress);
    connect(reply, &QNetworkReply::metaDataChanged, this, &DownloadManager::MetaDataChanged);
    connect(reply, &QNetworkReply::finished, this, &DownloadManager::Finished);
    m_stallTimer.start();

    // A reply can end while the overwrite question or the queue kept it unconnected; its
    // finished() has then already gone by.
    if (reply->isFinished() || reply->error() != QNetworkReply::NoError) {
        Finished();
        return;
    }
    if (!ReadHeaders())
        return;
    // What arrived meanwhile is written now: a full read buffer brings no further readyRead.
    if (reply->bytesAvailable() > 0)
        DownloadReadyRead();
}

void DownloadManager::Detach()
{
    m_stallTimer.stop();
    m_retryTimer.stop();
    QNetworkReply *reply = m_reply;
    m_reply = nullptr;
    if (!reply)
        return;
    reply->disconnect(this);
    reply->abort();
    if (m_ownsReply)
        reply->deleteLater();
}

bool DownloadManager::ReadHeaders()
{
    if (m_headersRead)
        return true;
    const QVariant statusAttribute = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttribute.isValid())
        return true; // not there yet
    const int status = statusAttribute.toInt();
    if (status >= 300 && status < 400)
        return true; // a redirect being followed
    m_headersRead = true;

    if (m_rangeAsked) {
        if (status == 206) {
            // Appends only where the part file ends and when the whole is the one begun.
            if (!ResumePolicy::ContinuesAt(m_reply->rawHeader("Content-Range"), m_archiveSize, m_expectedSize)) {
                Fail(tr("Download incomplete: %1").arg(ProgressText::FileName(m_savePath)));
                return false;
            }
            const QByteArray stated = StatedSha256(m_reply->rawHeader("Repr-Digest"), m_reply->rawHeader("Digest"));
            if (!stated.isEmpty())
                m_statedSha256 = stated;
            return true;
        }
        if (status != 200)
            return true; // fails as any error status does
        // The version changed since the first attempt: the whole of the new one comes.
        RestartFile();
        m_rangeAsked = false;
        m_attemptOffset = 0;
    }
    if (status >= 400)
        return true;

    m_etag = QString::fromLatin1(m_reply->rawHeader("ETag"));
    m_lastModified = QString::fromLatin1(m_reply->rawHeader("Last-Modified"));
    m_acceptsRanges = ResumePolicy::AcceptsRanges(m_reply->rawHeader("Accept-Ranges"));
    m_validator = ResumePolicy::Validator(m_reply->rawHeader("ETag"), m_reply->rawHeader("Last-Modified"));
    // A body Qt decodes is not the one Content-Length, ranges and digests speak of.
    const QByteArray encoding = m_reply->rawHeader("Content-Encoding").trimmed().toLower();
    const bool decoded = !encoding.isEmpty() && encoding != "identity";
    bool lengthOk = false;
    const qint64 length = m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&lengthOk);
    m_expectedSize = lengthOk && !decoded ? length : -1;
    m_statedSha256 =
        decoded ? QByteArray() : StatedSha256(m_reply->rawHeader("Repr-Digest"), m_reply->rawHeader("Digest"));
    if (decoded)
        m_acceptsRanges = false;

    // Room for the archive and its extraction, checked before the first byte is written.
    if (m_expectedSize > 0) {
        const QString folder = QFileInfo(m_saveFile.fileName()).absolutePath();
        const QStorageInfo storage(folder);
        if (storage.isValid() && storage.bytesAvailable() >= 0 && storage.bytesAvailable() < 2 * m_expectedSize) {
            Fail(NoSpaceMessage(folder));
            return false;
        }
    }
    return true;
}

void DownloadManager::RestartFile()
{
    if (m_saveFile.isOpen()) {
        m_saveFile.seek(0);
        m_saveFile.resize(0);
    }
    m_archiveHash->Reset();
    m_archiveSize = 0;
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
    m_stallTimer.start();
    if (!ReadHeaders())
        return;
    m_dataSeen = true;
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (m_canceled || m_saveFile.fileName().isEmpty() || status >= 300) {
        // An error page is no content; with a bounded read buffer, data left unread would
        // stall the reply for good.
        m_reply->skip(m_reply->bytesAvailable());
        return;
    }
    // Unbuffered: the chunks are large already, and a failed write must show at once, with
    // its reason, not at some later flush.
    if (!m_saveFile.isOpen() && !m_saveFile.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        ReportStatus(StatusType::Error, tr("Error opening save file: %1").arg(m_saveFile.errorString()));
        // The transfer cannot be saved: it ends now rather than run on to no use.
        Detach();
        EndTransfer();
        return;
    }
    // In pieces: readAll() would copy a whole backlog (a reply handed over late can hold
    // many megabytes) into one more array of the same size. Each piece is written and then
    // shared with the hasher's thread, not copied for it.
    for (;;) {
        const QByteArray chunk = m_reply->read(ChunkSize);
        if (chunk.isEmpty())
            break;
        if (!WriteAll(m_saveFile, chunk.constData(), chunk.size())) {
            // Stops at once: writing on would only repeat the failure to the end.
            Fail(WriteFailure());
            return;
        }
        m_archiveHash->Add(chunk);
        m_archiveSize += chunk.size();
    }
}

QString DownloadManager::WriteFailure() const
{
    const QString folder = QFileInfo(m_saveFile.fileName()).absolutePath();
    const QStorageInfo storage(folder);
    if (m_saveFile.error() == QFileDevice::ResourceError || (storage.isValid() && storage.bytesAvailable() == 0))
        return NoSpaceMessage(folder);
    const QString message =
        tr("Cannot write to %1: %2").arg(QDir::toNativeSeparators(folder), m_saveFile.errorString());
    return message + tr(". Choose another community folder under Window > Preferences > Kelvara Community.");
}

QString DownloadManager::NoSpaceMessage(const QString &folder) const
{
    const QString message = tr("Not enough disk space to save %1 in %2")
                                .arg(ProgressText::FileName(m_savePath), QDir::toNativeSeparators(folder));
    // Temp lies in the community folder, which the user can move elsewhere.
    return message + tr(". Free some space or choose another community folder under Window > Preferences > "
                        "Kelvara Community.");
}

void DownloadManager::Error(QNetworkReply::NetworkError)
{
    if (!IsCurrent(sender()))
        return;
    // Reported when the attempt ends: a lost connection may yet be resumed.
    qCDebug(lcTransfer) << "DownloadManager::Error" << m_reply->errorString() << m_downloadUrl;
}

void DownloadManager::DownloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    if (!IsCurrent(sender()))
        return;
    m_stallTimer.start();
    if (m_reply->error() != QNetworkReply::NoError || m_canceled || !ReadHeaders())
        return;
    // An answer that continues an earlier one counts from where that one stopped.
    bytesReceived += m_attemptOffset;
    if (bytesTotal != -1)
        bytesTotal += m_attemptOffset;
    ShowProgress(bytesReceived, bytesTotal);
}

void DownloadManager::ShowProgress(qint64 bytesReceived, qint64 bytesTotal)
{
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
    m_labelReported = true;
    m_labelPending = true;
    if (!m_labelTimer.isActive())
        RenderLabel();
}

void DownloadManager::RenderLabel()
{
    m_labelPending = false;
    m_labelTimer.start();
    const QString name = ProgressText::FileName(m_savePath);
    // Until the first report only the name: the last transfer's figures are not this one's.
    QString label = m_labelReported ? ProgressText::Label(tr("Downloading %1\n%2 of %3 %4 (%5 %6)"), name,
                                                          m_labelReceived, m_labelTotal, m_labelElapsed)
                                    : tr("Downloading %1").arg(name);
    if (const int waiting = Waiting(); waiting > 0)
        label += QLatin1Char('\n') + tr("%n more waiting", nullptr, waiting);
    m_progressDialog->setLabelText(label);
}

int DownloadManager::Waiting() const
{
    int waiting = 0;
    for (const Pending &pending : m_queue) {
        if (pending.isRequest || pending.reply)
            ++waiting;
    }
    return waiting;
}

void DownloadManager::QueueChanged()
{
    // An idle dialog, or one whose transfer is still at the overwrite question, shows nothing;
    // the count is rendered when the transfer starts.
    if (!m_progressDialog->IsTransferRunning())
        return;
    m_labelPending = true;
    if (!m_labelTimer.isActive())
        RenderLabel();
}

void DownloadManager::DialogParentChanged()
{
    m_progressDialog->SetDialogParent(DialogParent());
}

void DownloadManager::MetaDataChanged()
{
    if (!IsCurrent(sender()))
        return;
    m_stallTimer.start();
    ReadHeaders();
}

void DownloadManager::Finished()
{
    if (!IsCurrent(sender()))
        return;
    if (!ReadHeaders())
        return;
    if (!m_dataSeen || (m_saveFile.isOpen() && m_reply->bytesAvailable() > 0)) {
        DownloadReadyRead();
        if (!m_reply)
            return; // ended on a failed write
    }
    QNetworkReply *reply = m_reply;
    const QNetworkReply::NetworkError error = reply->error();
    const QString errorString = reply->errorString();
    Detach(); // still there until the event loop runs
    AttemptEnded(reply, error, errorString);
}

void DownloadManager::Stalled()
{
    if (!m_reply)
        return;
    qCDebug(lcTransfer) << "DownloadManager: no data for" << m_stallTimer.interval() << "ms" << m_downloadUrl;
    QNetworkReply *reply = m_reply;
    m_stalled = true;
    Detach();
    // Judged as the connection lost it would be.
    AttemptEnded(reply, QNetworkReply::TimeoutError, QString());
}

void DownloadManager::AttemptEnded(QNetworkReply *reply, QNetworkReply::NetworkError error, const QString &errorString)
{
    if (m_canceled) {
        EndTransfer();
        return;
    }
    // A site that never finished its headers has stopped answering, as after a stall.
    if (NetworkAccessManager::HeadersTimedOut(reply))
        m_stalled = true;
    // No status at all: the connection went before an answer to asking again came.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool answered = status == 200 || status == 206 || (status == 0 && m_attempt > 0);
    // Qt can end an answer cut short as though it were whole: a stated length tells; without
    // one (compressed or chunked) only the archive's own end does.
    const bool shortBody =
        error == QNetworkReply::NoError &&
        (m_expectedSize >= 0 ? m_archiveSize < m_expectedSize
                             : m_archiveSize > 0 && m_saveFile.flush() && ArchiveCutShort(m_saveFile.fileName()));
    const bool lost = m_stalled || shortBody || ResumePolicy::IsConnectionLoss(error);
    if (lost && answered && m_archiveSize > 0) {
        if (m_attempt < m_resume.Attempts()) {
            ++m_attempt;
            ReportStatus(StatusType::Warning, tr("Connection lost; resuming %1 (attempt %2 of %3)…")
                                                  .arg(ProgressText::FileName(m_savePath))
                                                  .arg(m_attempt)
                                                  .arg(m_resume.Attempts()));
            // The dialog stays, at the place the file has reached: Qt's last report may
            // be up to a tenth of a second old.
            ShowProgress(m_archiveSize, m_expectedSize);
            m_retryTimer.start(m_resume.DelayBefore(m_attempt));
            return;
        }
    }
    if (m_stalled) {
        Fail(tr("Download stalled: the Kelvara Community stopped answering."));
        return;
    }
    if (error != QNetworkReply::NoError) {
        Fail(tr("Network Error: %1").arg(errorString));
        return;
    }
    if (shortBody) {
        Fail(tr("Download incomplete: %1").arg(ProgressText::FileName(m_savePath)));
        return;
    }
    if (!m_saveFile.exists()) {
        EndTransfer();
        return;
    }
    // Buffered data reach the disk here: a full disk can still show now.
    if (!m_saveFile.flush()) {
        Fail(WriteFailure());
        return;
    }
    m_saveFile.close();
    m_progressDialog->SetTransferRunning(false);
    m_labelTimer.stop();
    m_labelPending = false;
    // Verified, named and installed off this thread; the transfer ends with the installation.
    CompletedDownload completed;
    completed.partPath = m_saveFile.fileName();
    completed.savePath = m_savePath;
    completed.source = m_downloadUrl.toString();
    completed.hasher = m_archiveHash;
    completed.statedSha256 = m_statedSha256;
    completed.size = m_archiveSize;
    completed.etag = m_etag;
    completed.lastModified = m_lastModified;
    m_installer->Install(completed);
}

void DownloadManager::InstallEnded(const InstallResult &result)
{
    const QString name = ProgressText::FileName(m_savePath);
    switch (result.status) {
    case InstallStatus::Installed:
        if (!result.registryError.isEmpty())
            ReportStatus(StatusType::Warning,
                         tr("Installed %1, but the list of installed content could not be saved: %2")
                             .arg(result.item, result.registryError));
        break;
    case InstallStatus::AlreadyInstalled:
        ReportStatus(StatusType::Notice, tr("Already installed: %1").arg(result.item));
        break;
    case InstallStatus::Damaged:
        ReportStatus(StatusType::Error, tr("Download damaged: %1 (checksum mismatch)").arg(name));
        break;
    case InstallStatus::CannotSave:
        ReportStatus(StatusType::Error,
                     tr("Cannot write to %1: %2")
                         .arg(QDir::toNativeSeparators(QFileInfo(m_savePath).absolutePath()), result.message));
        break;
    case InstallStatus::Canceled:
        break;
    case InstallStatus::UnpackFailed:
    case InstallStatus::NoMetadata:
    case InstallStatus::NoContent:
    case InstallStatus::CannotPlace:
    case InstallStatus::UnknownKind:
        ReportStatus(StatusType::Error, tr("Installation failed: %1 (%2)").arg(result.item, result.message));
        break;
    }
    Done();
}

void DownloadManager::Resume()
{
    QNetworkRequest request = m_request;
    m_rangeAsked = ResumePolicy::Prepare(&request, m_acceptsRanges, m_validator, m_archiveSize);
    if (!m_rangeAsked)
        RestartFile();
    qCDebug(lcTransfer) << "DownloadManager: asking again" << request.url() << "from" << m_archiveSize;
    m_ownsReply = true;
    Attach(Send(request));
}

void DownloadManager::Fail(const QString &message)
{
    Detach();
    ReportStatus(StatusType::Error, message);
    EndTransfer();
}

void DownloadManager::EndTransfer()
{
    m_stallTimer.stop();
    m_retryTimer.stop();
    m_progressDialog->SetTransferRunning(false);
    m_labelTimer.stop();
    m_labelPending = false;
    m_saveFile.close();
    m_saveFile.remove();
    Done();
}

void DownloadManager::Cancel()
{
    if (!m_reply && !m_retryTimer.isActive())
        return;
    ReportStatus(StatusType::Notice, tr("Download canceled."));
    m_progressDialog->hide();
    m_canceled = true;
    Detach();
    EndTransfer();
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

QWidget *DownloadManager::DialogParent() const
{
    if (m_parentWidget)
        return m_parentWidget.data();
    const Environment *environment = Environment::Current();
    return environment ? environment->DialogParent() : nullptr;
}

} // namespace Hivora
