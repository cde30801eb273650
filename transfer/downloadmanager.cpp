#include "downloadmanager.h"

#include "constants.h"
#include "fileworker.h"
#include "installer.h"
#include "progresstext.h"
#include "transferhistory.h"
#include "transferprogressdialog.h"

#include "core/constants.h"
#include "core/environment.h"
#include "core/filenames.h"
#include "core/logging.h"
#include "core/status.h"
#include "network/constants.h"

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QSet>
#include <QTimer>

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
      m_installer(new Installer), m_list(new TransferList), m_historyWorker(new FileWorker)
{
    connect(m_installer.get(), &Installer::Committed, this, [this]() {
        ReportStatus(StatusType::Notice, tr("Download completed."));
        m_list->Change(m_currentId, [](TransferRecord &row) { row.state = TransferState::Installing; });
    });
    connect(m_list.get(), &TransferList::HistoryChanged, this, [this]() {
        m_installer->SetKeptFiles(KeptParts());
        WriteHistory();
    });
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
    m_list->disconnect(this);
    // Transfers that can no longer be followed are stopped, without calling back into us.
    for (const Pending &pending : qAsConst(m_queue)) {
        if (pending.reply) {
            pending.reply->disconnect(this);
            pending.reply->abort();
        }
    }
    // With a history to list it, a transfer running at shutdown is paused: the next start
    // offers to resume it. Written here, not on the worker, which drops what is queued.
    if (m_transfer && m_transfer->IsRunning() && m_historyLoaded) {
        m_transfer->disconnect(this);
        const ResumeState resume = m_transfer->Suspend();
        m_list->Change(m_currentId, [resume](TransferRecord &record) {
            record.state = TransferState::Paused;
            record.resume = resume;
        });
        m_transfer.reset();
    }
    // An installation stops where it is, unless its files are in place already; the worker
    // finishes the file it is on, and the next start removes what is left in Temp. Its row
    // says which: the next start must neither offer to resume what is installed nor list as
    // done what is not.
    bool installCanceled = false;
    if (m_installer->IsRunning()) {
        installCanceled = m_installer->Cancel();
        const TransferState state = installCanceled ? TransferState::Canceled : TransferState::Done;
        m_list->Change(m_currentId, [state](TransferRecord &row) { row.EndInstallation(state); });
    }
    if (m_historyLoaded) {
        m_historyWorker.reset();
        QList<TransferRecord> records = m_list->Records();
        for (TransferRecord &record : records) {
            if (record.state == TransferState::Waiting && record.resume.size > 0)
                record.state = TransferState::Paused; // a resume that had not begun yet
        }
        TransferHistory::Write(m_historyPath, records, nullptr);
    }
    // The plug-in shuts down with a transfer running or waiting to ask again: it is canceled
    // like one the user stops.
    if (m_transfer && m_transfer->IsRunning()) {
        ReportStatus(StatusType::Notice, tr("Download canceled."));
        m_transfer->disconnect(this);
        m_transfer.reset();
    }
    if (installCanceled)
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
    // Transfers wait until it is done: it empties the Temp folder they write to. The history
    // comes first: the part files of its paused rows stay.
    m_busy = true;
    const QString path = TransferHistory::DefaultPath();
    const QString temp = TempFolder();
    m_historyWorker->Run<QList<TransferRecord>>(
        this,
        [path, temp]() {
            // Its writes run on this worker, none now; a save a killed run left half done goes.
            RemoveSaveLeftovers(path);
            return TransferHistory::Read(path, temp);
        },
        [this, path](const QList<TransferRecord> &records) {
            m_historyPath = path;
            m_historyLoaded = !path.isEmpty();
            m_list->SetHistory(records);
            m_installer->SetKeptFiles(KeptParts());
            m_installer->RemoveLeftovers([this]() { Done(); });
        });
}

void DownloadManager::Download(const QNetworkRequest &request)
{
    if (request.url().isEmpty())
        return;
    Pending pending{nullptr, request, true};
    pending.id = NewRow(request.url());
    Enqueue(pending);
}

quint64 DownloadManager::NewRow(const QUrl &url)
{
    TransferRecord record;
    record.url = url;
    record.name = ProgressText::FileName(url.path());
    record.state = TransferState::Waiting;
    return m_list->Add(record);
}

void DownloadManager::Enqueue(const Pending &pending)
{
    if (m_busy) {
        m_queue.append(pending);
        QueueChanged();
        return;
    }
    TakeRequest(pending.request, pending.id, pending.resume);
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
    const quint64 id = NewRow(reply->url());
    if (m_busy) {
        reply->setReadBufferSize(QueuedReadBufferSize);
        Pending pending{reply, QNetworkRequest(), false};
        pending.id = id;
        m_queue.append(pending);
        // Queued: the guard is cleared once destroyed() has gone by.
        connect(reply, &QObject::destroyed, this, &DownloadManager::QueueChanged, Qt::QueuedConnection);
        QueueChanged();
        return;
    }
    Take(reply, id);
}

void DownloadManager::Take(QNetworkReply *reply, quint64 id)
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
        m_list->SetState(id, TransferState::Canceled);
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
        Begin(new DownloadTransfer(request, path, m_resume, m_stall), id);
        return;
    }
    Begin(new DownloadTransfer(reply, path, m_resume, m_stall), id);
}

void DownloadManager::TakeRequest(const QNetworkRequest &request, quint64 id, bool resume)
{
    m_busy = true;
    const TransferRecord *record = m_list->Find(id);
    if (resume && record && !record->savePath.isEmpty()) {
        // Its own part file, under the name it had: no question.
        auto *transfer = new DownloadTransfer(request, record->savePath, m_resume, m_stall);
        transfer->ResumeFrom(record->resume);
        Begin(transfer, id);
        return;
    }
    QPointer<DownloadManager> self(this);
    const QString path = SaveFileName(request.url());
    if (!self)
        return;
    if (path.isEmpty()) {
        ReportStatus(StatusType::Notice, tr("Download canceled."));
        m_list->SetState(id, TransferState::Canceled);
        Done();
        return;
    }
    Begin(new DownloadTransfer(request, path, m_resume, m_stall), id);
}

void DownloadManager::Begin(DownloadTransfer *transfer, quint64 id)
{
    m_savePath = transfer->SavePath();
    m_transfer.reset(transfer);
    m_currentId = id;
    const QString path = m_savePath;
    // A paused row of the same name loses its part file to this transfer.
    for (const TransferRecord &other : m_list->Records()) {
        if (other.id != id && other.state == TransferState::Paused && other.savePath == path)
            m_list->SetState(other.id, TransferState::Canceled,
                             tr("Replaced by another download of %1.").arg(ProgressText::FileName(path)));
    }
    const TransferRecord *record = m_list->Find(id);
    const bool resuming =
        record && record->state == TransferState::Waiting && record->resume.size > 0 && record->savePath == path;
    m_list->Change(id, [path, resuming](TransferRecord &row) {
        row.name = ProgressText::FileName(path);
        row.savePath = path;
        row.state = resuming ? TransferState::Resuming : TransferState::Downloading;
        row.reason.clear();
        if (!resuming) {
            row.received = 0;
            row.total = -1;
            row.resume = ResumeState();
        }
    });
    connect(transfer, &DownloadTransfer::Progress, this, &DownloadManager::ShowProgress);
    connect(transfer, &DownloadTransfer::Ended, this, &DownloadManager::TransferEnded);
    connect(transfer, &DownloadTransfer::Answered, this, [this, transfer]() {
        const ResumeState validators = transfer->Validators();
        m_list->Change(m_currentId, [validators](TransferRecord &row) {
            row.state = TransferState::Downloading;
            row.resume.total = validators.total;
            row.resume.acceptsRanges = validators.acceptsRanges;
            row.resume.etag = validators.etag;
            row.resume.lastModified = validators.lastModified;
        });
        // What a killed host's next start needs to ask for the rest.
        WriteHistory();
    });
    connect(transfer, &DownloadTransfer::StartedOver, this, [this]() {
        m_list->Change(m_currentId, [](TransferRecord &row) {
            row.reason = tr("Started over: the site could not continue where it stopped.");
        });
    });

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
    m_list->SetProgress(m_currentId, bytesReceived, bytesTotal);
    if (m_transfer && m_transfer->IsWaiting())
        m_list->Change(m_currentId, [](TransferRecord &row) { row.state = TransferState::Resuming; });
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
        m_list->Change(m_currentId, [](TransferRecord &row) { row.state = TransferState::Verifying; });
        m_installer->Install(result.download);
        return;
    case TransferStatus::Failed:
        ReportStatus(StatusType::Error, result.message);
        m_list->SetState(m_currentId, TransferState::Failed, result.message);
        break;
    case TransferStatus::NothingSaved:
        // Nothing came to list: an answer without content.
        m_list->Remove(m_currentId);
        break;
    case TransferStatus::Canceled:
        m_list->SetState(m_currentId, TransferState::Canceled);
        break;
    }
    Done();
}

void DownloadManager::InstallEnded(const InstallResult &result)
{
    const QString name = ProgressText::FileName(m_savePath);
    TransferState state = TransferState::Failed;
    StatusType type = StatusType::Error;
    QString message;
    switch (result.status) {
    case InstallStatus::Installed:
        state = TransferState::Done;
        if (!result.registryError.isEmpty()) {
            type = StatusType::Warning;
            message = tr("Installed %1, but the list of installed content could not be saved: %2")
                          .arg(result.item, result.registryError);
        }
        break;
    case InstallStatus::AlreadyInstalled:
        state = TransferState::Done;
        type = StatusType::Notice;
        message = tr("Already installed: %1").arg(result.item);
        break;
    case InstallStatus::Damaged:
        message = tr("Download damaged: %1 (checksum mismatch)").arg(name);
        break;
    case InstallStatus::CannotSave:
        message = tr("Cannot write to %1: %2")
                      .arg(QDir::toNativeSeparators(QFileInfo(m_savePath).absolutePath()), result.message);
        break;
    case InstallStatus::Canceled:
        state = TransferState::Canceled;
        break;
    case InstallStatus::UnpackFailed:
    case InstallStatus::NoMetadata:
    case InstallStatus::NoContent:
    case InstallStatus::CannotPlace:
    case InstallStatus::UnknownKind:
        message = tr("Installation failed: %1 (%2)").arg(result.item, result.message);
        break;
    }
    if (!message.isEmpty())
        ReportStatus(type, message);
    m_list->Change(m_currentId, [state, message, &result](TransferRecord &row) {
        row.EndInstallation(state);
        // A done row keeps what resuming had to do ("Started over…").
        if (!message.isEmpty() || state != TransferState::Done)
            row.reason = message;
        row.kind = result.kind;
        row.file = result.file;
    });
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
            TakeRequest(next.request, next.id, next.resume);
        else if (next.reply) // gone meanwhile: nothing to do
            Take(next.reply, next.id);
        else
            m_list->SetState(next.id, TransferState::Canceled);
    }
}

void DownloadManager::CancelTransfer(quint64 id)
{
    if (m_transfer && id == m_currentId) {
        Cancel();
        return;
    }
    if (!m_transfer && id == m_currentId && m_installer->IsRunning()) {
        if (m_installer->Cancel())
            ReportStatus(StatusType::Notice, tr("Download canceled."));
        return;
    }
    for (int i = 0; i < m_queue.size(); ++i) {
        if (m_queue.at(i).id != id)
            continue;
        const Pending pending = m_queue.takeAt(i);
        if (pending.reply) {
            pending.reply->disconnect(this);
            pending.reply->abort();
            pending.reply->deleteLater();
        }
        m_list->SetState(id, TransferState::Canceled);
        QueueChanged();
        return;
    }
    const TransferRecord *record = m_list->Find(id);
    if (record && record->state == TransferState::Paused) {
        const QString part = record->savePath + QLatin1String(Constants::PartSuffix);
        m_list->SetState(id, TransferState::Canceled);
        if (!record->savePath.isEmpty())
            m_historyWorker->Post([part]() { QFile::remove(part); });
    }
}

void DownloadManager::PauseTransfer(quint64 id)
{
    // Once complete it is verified and installed: too late to pause.
    if (!m_transfer || id != m_currentId || !m_transfer->IsRunning())
        return;
    m_transfer->disconnect(this);
    const ResumeState resume = m_transfer->Suspend();
    m_transfer.release()->deleteLater();
    m_progressDialog->SetTransferRunning(false);
    m_progressDialog->hide();
    m_labelTimer.stop();
    m_labelPending = false;
    m_list->Change(id, [resume](TransferRecord &row) {
        row.state = TransferState::Paused;
        row.resume = resume;
        row.received = resume.size;
        row.reason = resume.CanContinue() ? QString() : tr("Resume starts over: the site does not allow resuming.");
    });
    Done();
}

void DownloadManager::ResumeTransfer(quint64 id)
{
    const TransferRecord *record = m_list->Find(id);
    if (!record || record->state != TransferState::Paused)
        return;
    Pending pending{nullptr, QNetworkRequest(record->url), true};
    pending.id = id;
    pending.resume = true;
    m_list->SetState(id, TransferState::Waiting, record->reason);
    Enqueue(pending);
}

void DownloadManager::RetryTransfer(quint64 id)
{
    const TransferRecord *record = m_list->Find(id);
    if (!record || (record->state != TransferState::Failed && record->state != TransferState::Canceled))
        return;
    Pending pending{nullptr, QNetworkRequest(record->url), true};
    pending.id = id;
    m_list->Change(id, [](TransferRecord &row) {
        row.state = TransferState::Waiting;
        row.reason.clear();
        row.kind.clear();
        row.file.clear();
        row.received = 0;
        row.total = -1;
        row.resume = ResumeState();
    });
    Enqueue(pending);
}

void DownloadManager::ClearFinished()
{
    m_list->ClearFinished();
}

QSet<QString> DownloadManager::KeptParts() const
{
    QSet<QString> kept;
    for (const TransferRecord &record : m_list->Records()) {
        const bool paused =
            record.state == TransferState::Paused || (record.state == TransferState::Waiting && record.resume.size > 0);
        if (paused && !record.savePath.isEmpty())
            kept.insert(QFileInfo(record.savePath + QLatin1String(Constants::PartSuffix)).absoluteFilePath());
    }
    return kept;
}

void DownloadManager::WriteHistory()
{
    // Until the history is read, writing would lose it.
    if (!m_historyLoaded || !m_historyWorker)
        return;
    const QString path = m_historyPath;
    const QList<TransferRecord> records = m_list->Records();
    m_historyWorker->Run<bool>(
        this, [path, records]() { return TransferHistory::Write(path, records, nullptr); },
        [this](bool written) { emit HistoryWritten(written); });
}

QWidget *DownloadManager::DialogParent() const
{
    if (m_parentWidget)
        return m_parentWidget.data();
    const Environment *environment = Environment::Current();
    return environment ? environment->DialogParent() : nullptr;
}

} // namespace Hivora
