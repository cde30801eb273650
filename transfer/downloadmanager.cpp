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

// A reply waiting for its turn only needs to keep its connection.
constexpr qint64 QueuedReadBufferSize = qint64{64} * 1024;
// At loopback speeds a report comes every few dozen KiB: the bar and the label show the latest
// one, at most this often.
constexpr int LabelInterval = 100;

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
    if (m_transfer && m_transfer->IsRunning()) {
        ReportStatus(StatusType::Notice, tr("Download canceled."));
        m_transfer->disconnect(this);
        m_transfer.reset();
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
    m_stall.windowMs = milliseconds;
}

void DownloadManager::SetStallMinimum(qint64 bytes)
{
    m_stall.minimumBytes = bytes;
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
    TakeRequest(request);
}

void DownloadManager::Download(const QUrl &url)
{
    Download(QNetworkRequest(url));
}

void DownloadManager::UnsupportedContent(QNetworkReply *reply)
{
    if (!reply || reply->url().isEmpty())
        return;
    bool ok = false;
    const int length = reply->header(QNetworkRequest::ContentLengthHeader).toInt(&ok);
    if (ok && length == 0)
        return;
    if (m_transfer && reply == m_transfer->EngineReply())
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
    if (reply->attribute(QNetworkRequest::SourceIsFromCacheAttribute) == QVariant(true)) {
        // Asked again, past the engine's cache.
        const QUrl url = reply->url();
        reply->abort();
        reply->deleteLater();
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, int(QNetworkRequest::AlwaysNetwork));
        Begin(new DownloadTransfer(request, path, m_resume, m_stall));
        return;
    }
    Begin(new DownloadTransfer(reply, path, m_resume, m_stall));
}

void DownloadManager::TakeRequest(const QNetworkRequest &request)
{
    m_busy = true;
    QPointer<DownloadManager> self(this);
    const QString path = SaveFileName(request.url());
    if (!self)
        return;
    if (path.isEmpty()) {
        ReportStatus(StatusType::Notice, tr("Download canceled."));
        Done();
        return;
    }
    Begin(new DownloadTransfer(request, path, m_resume, m_stall));
}

void DownloadManager::Begin(DownloadTransfer *transfer)
{
    m_savePath = transfer->SavePath();
    m_transfer.reset(transfer);
    connect(transfer, &DownloadTransfer::Progress, this, &DownloadManager::ShowProgress);
    connect(transfer, &DownloadTransfer::Ended, this, &DownloadManager::TransferEnded);

    // Over the window the user works in now, which may not be the one of the last transfer.
    m_progressDialog->SetDialogParent(DialogParent());
    m_progressDialog->SetTransferRunning(true);
    ResetProgress();
    m_rateTimer.start();
    m_labelTimer.stop();
    m_labelReported = false;
    RenderLabel();
    transfer->Start();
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

void DownloadManager::ResetProgress()
{
    m_progressDialog->setWindowTitle(tr(Constants::PluginTitle));
    m_progressDialog->setMaximum(0);
    m_progressDialog->setValue(0);
}

void DownloadManager::ShowProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    m_labelReceived = bytesReceived;
    m_labelTotal = bytesTotal;
    m_labelElapsed = m_rateTimer.elapsed();
    m_labelReported = true;
    m_labelPending = true;
    // Between two attempts the figures stay as they are for a while: shown at once.
    if (!m_labelTimer.isActive() || (m_transfer && m_transfer->IsWaiting()))
        RenderLabel();
}

void DownloadManager::RenderLabel()
{
    m_labelPending = false;
    m_labelTimer.start();
    if (m_labelReported) {
        if (m_labelTotal == -1) {
            ResetProgress();
        } else {
            const ProgressText::BarRange bar = ProgressText::Bar(m_labelReceived, m_labelTotal);
            m_progressDialog->setValue(bar.value);
            m_progressDialog->setMaximum(bar.maximum);
        }
    }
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

void DownloadManager::TransferEnded(const TransferResult &result)
{
    m_progressDialog->SetTransferRunning(false);
    m_labelTimer.stop();
    m_labelPending = false;
    // Gone once the event that ends it is over.
    m_transfer.release()->deleteLater();
    switch (result.status) {
    case TransferStatus::Completed:
        // Verified, named and installed off this thread; the transfer ends with the installation.
        m_installer->Install(result.download);
        return;
    case TransferStatus::Failed:
        ReportStatus(StatusType::Error, result.message);
        break;
    case TransferStatus::NothingSaved:
    case TransferStatus::Canceled:
        break;
    }
    Done();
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

void DownloadManager::Cancel()
{
    if (!m_transfer || !m_transfer->IsRunning())
        return;
    ReportStatus(StatusType::Notice, tr("Download canceled."));
    m_progressDialog->hide();
    m_transfer->Cancel();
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
            TakeRequest(next.request);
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
