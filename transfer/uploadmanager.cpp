#include "uploadmanager.h"

#include "progresstext.h"
#include "uploadbody.h"

#include "core/community.h"
#include "core/constants.h"
#include "core/contentkind.h"
#include "core/environment.h"
#include "core/logging.h"
#include "core/status.h"
#include "network/backgroundnetwork.h"
#include "network/networkaccessmanager.h"

#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QUrl>

namespace Hivora
{

const char UploadManager::Boundary[] = "---------------------------13966343031107";

// The network thread adds a reply it has just posted while the manager may be going on the
// GUI thread: the manager is null once it has gone, and the lock keeps it from going while
// the new reply is connected to it.
struct UploadManager::Posted {
    QMutex mutex;
    UploadManager *manager = nullptr;
    QList<QPointer<QNetworkReply>> replies;
    int starting = 0; // handed to the network thread, not posted yet
};

namespace
{

UploadManager *s_instance = nullptr;

constexpr int DefaultStallTimeout = 60 * 1000;

// Keeps a mesh archive's folder for as long as the reply that sends it exists; being the
// reply's child created after the body, it goes after the body has closed the archive.
class ScratchHolder : public QObject
{
public:
    ScratchHolder(std::unique_ptr<QTemporaryDir> dir, QObject *parent) : QObject(parent), m_dir(std::move(dir)) {}

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

QByteArray PartHeader(const char *name, const QString &path, const char *contentType)
{
    // The file name as the site stores it; characters outside Latin-1 become '?'.
    return QByteArray("--") + UploadManager::Boundary + "\r\n" + "Content-Disposition: form-data; name=\"" + name +
           "\"; filename=\"" + ProgressText::FileName(path).toLatin1() + "\"\r\n" + "Content-Type: " + contentType +
           "\r\n\r\n";
}

} // namespace

UploadManager::UploadManager(QWidget *parentWidget) : m_parentWidget(parentWidget), m_posted(std::make_shared<Posted>())
{
    m_posted->manager = this;
    m_progress = new TransferProgressDialog(parentWidget);
    ResetProgress();
    connect(m_progress.data(), &QProgressDialog::canceled, this, &UploadManager::Cancel);
    m_watchdog.SetWindow(DefaultStallTimeout);
    connect(&m_watchdog, &RateWatchdog::Stalled, this, &UploadManager::Stalled);
}

UploadManager::~UploadManager()
{
    // The plug-in shuts down with an upload running: it is canceled like one the user stops.
    QList<QPointer<QNetworkReply>> posted;
    bool starting = false;
    {
        const QMutexLocker lock(&m_posted->mutex);
        m_posted->manager = nullptr;
        posted.swap(m_posted->replies);
        starting = m_posted->starting > 0;
    }
    // An upload just handed to the network thread counts as running.
    if ((m_reply && !m_canceled && !m_reply->isFinished()) || starting)
        ReportStatus(StatusType::Notice, tr("Upload canceled."));
    for (const QPointer<QNetworkReply> &reply : qAsConst(posted)) {
        if (!reply)
            continue;
        reply->disconnect(this);
        BackgroundNetwork::Abort(reply);
        reply->deleteLater();
    }
    delete m_progress.data();
    if (s_instance == this)
        s_instance = nullptr;
}

UploadManager *UploadManager::Instance()
{
    if (!s_instance)
        s_instance = new UploadManager;
    return s_instance;
}

UploadManager *UploadManager::Existing()
{
    return s_instance;
}

void UploadManager::DestroyInstance()
{
    delete s_instance;
    s_instance = nullptr;
}

QString UploadManager::KindWord(int kind)
{
    // The kind's name in lower case: stamp, stencil, mesh.
    const ContentKind content = ContentKindFromHostIndex(kind);
    return content == ContentKind::Unknown ? QString() : ContentKindName(content).toLower();
}

void UploadManager::Upload(const QStringList &files, int kind)
{
    Upload(files, kind, nullptr);
}

void UploadManager::Upload(const QStringList &files, int kind, std::unique_ptr<QTemporaryDir> scratch)
{
    if (files.isEmpty()) {
        ReportStatus(StatusType::Error, tr("Upload failed: no file was given."));
        return;
    }

    auto body = std::make_unique<UploadBody>();
    const QString &image = files.at(0);
    body->AppendBytes(PartHeader("f", image, "image/jpeg"));
    if (!body->AppendFile(image)) {
        ReportUnreadable(image, body->errorString());
        return;
    }

    QByteArray tail = "\r\n";
    if (ContentKindFromHostIndex(kind) == ContentKind::Mesh && files.size() == 2) {
        const QString &archive = files.at(1);
        body->AppendBytes(tail + PartHeader("g", archive, "application/zip"));
        if (!body->AppendFile(archive)) {
            ReportUnreadable(archive, body->errorString());
            return;
        }
    }
    tail += QByteArray("--") + Boundary + "--\r\n";
    body->AppendBytes(tail);
    if (!body->open(QIODevice::ReadOnly)) {
        ReportUnreadable(image, body->errorString());
        return;
    }

    QNetworkRequest request(QUrl(Community::UploadUrl(KindWord(kind))));
    request.setRawHeader("Host", Community::HostAndPort().toLatin1());
    request.setRawHeader("Content-Type", QByteArray("multipart/form-data; boundary=") + Boundary);
    request.setRawHeader("User-Agent", Community::UserAgent().toLatin1());
    request.setRawHeader("Authorization", Community::AuthorizationValue());
    request.setRawHeader("Content-Length", QByteArray::number(body->size()));

    // Queued from the network thread, ahead of the reply's own report of the failed read.
    const int upload = m_uploads + 1;
    connect(body.get(), &UploadBody::FileChanged, this, [this, upload](const QString &path) {
        if (upload == m_uploads && m_reply && !m_canceled && !m_failed)
            EndAsFailed(tr("Upload failed: %1 changed while it was being sent.").arg(QFileInfo(path).fileName()));
    });

    // The body and the archive's folder live exactly as long as the reply: Qt may read the
    // body until the reply is done, and the archive must be closed before it is removed.
    QObject *keep = scratch ? new ScratchHolder(std::move(scratch), nullptr) : nullptr;
    {
        const QMutexLocker lock(&m_posted->mutex);
        ++m_posted->starting;
    }
    // The dialog and the status line follow this upload from now: one running before it is
    // replaced at once, even while the new one is still on its way to the network thread.
    ++m_uploads;
    Begin(image);
    NetworkAccessManager::Instance()->Background()->Post(
        request, body.release(), keep, [posted = m_posted, upload](QNetworkReply *reply) {
            // The network thread, before the reply can emit anything.
            const QMutexLocker lock(&posted->mutex);
            UploadManager *manager = posted->manager;
            if (!manager) {
                reply->abort();
                reply->deleteLater();
                return;
            }
            posted->replies.append(reply);
            // Room for more than an answer may hold, so that one too large is seen as such;
            // beyond it the network stops reading rather than buffer it all.
            reply->setReadBufferSize(2 * MaxAnswerSize);
            manager->Connect(reply);
            // Guarded: the reply goes with its manager, which may go first.
            const QPointer<QNetworkReply> guarded(reply);
            QMetaObject::invokeMethod(
                manager, [manager, guarded, upload] { manager->Follow(guarded, upload); }, Qt::QueuedConnection);
        });
}

void UploadManager::ReportUnreadable(const QString &path, const QString &reason)
{
    ReportStatus(StatusType::Error, tr("Upload failed: cannot read %1 (%2)").arg(QFileInfo(path).fileName(), reason));
}

void UploadManager::SetReply(QNetworkReply *reply)
{
    if (!reply)
        return;
    Connect(reply);
    ++m_uploads;
    Begin(m_currentFile);
    m_reply = reply;
    if (reply->error() != QNetworkReply::NoError) {
        OnError(reply);
        OnFinished(reply);
    }
}

void UploadManager::Connect(QNetworkReply *reply)
{
    connect(reply, &QNetworkReply::errorOccurred, this, &UploadManager::Error);
    connect(reply, &QNetworkReply::uploadProgress, this, &UploadManager::UploadProgress);
    connect(reply, &QNetworkReply::finished, this, &UploadManager::Finished);
    // Bytes of the answer are progress too: once the body is out, they are all that moves.
    connect(reply, &QNetworkReply::downloadProgress, this, &UploadManager::AnswerProgress);
}

void UploadManager::Begin(const QString &file)
{
    m_reply = nullptr;
    m_currentFile = file;
    if (m_progress) {
        // Over the window the user works in now, which may not be the one of the last upload.
        m_progress->SetDialogParent(DialogParent());
        m_progress->SetTransferRunning(true);
    }
    ResetProgress();
    m_rateTimer.start();
    m_canceled = false;
    m_failed = false;
    m_sent = 0;
    m_received = 0;
    m_watchdog.Start();
}

void UploadManager::Follow(const QPointer<QNetworkReply> &reply, int upload)
{
    {
        const QMutexLocker lock(&m_posted->mutex);
        --m_posted->starting;
    }
    // One replaced before it was posted runs on unheard; its end releases it.
    if (!reply || upload != m_uploads)
        return;
    m_reply = reply;
    // Canceled while on its way: the cancel was reported, the abort reports nothing more.
    if (m_canceled)
        BackgroundNetwork::Abort(reply);
}

void UploadManager::DialogParentChanged()
{
    if (m_progress)
        m_progress->SetDialogParent(DialogParent());
}

QWidget *UploadManager::DialogParent() const
{
    if (m_parentWidget)
        return m_parentWidget.data();
    const Environment *environment = Environment::Current();
    return environment ? environment->DialogParent() : nullptr;
}

void UploadManager::ResetProgress()
{
    if (!m_progress)
        return;
    m_progress->setWindowTitle(tr(Constants::PluginTitle));
    m_progress->setMaximum(0);
    m_progress->setValue(0);
}

void UploadManager::SetMinimumDuration(int milliseconds)
{
    if (!m_progress)
        return;
    m_progress->setMinimumDuration(milliseconds);
}

void UploadManager::SetStallTimeout(int milliseconds)
{
    m_watchdog.SetWindow(milliseconds);
}

void UploadManager::SetStallMinimumBytes(qint64 bytes)
{
    m_watchdog.SetMinimumBytes(bytes);
}

QNetworkReply *UploadManager::ReplyOf(QObject *sender) const
{
    auto *reply = qobject_cast<QNetworkReply *>(sender);
    return reply ? reply : m_reply.data();
}

void UploadManager::Error(QNetworkReply::NetworkError)
{
    OnError(ReplyOf(sender()));
}

void UploadManager::OnError(QNetworkReply *reply)
{
    if (!reply)
        return;
    qCDebug(lcTransfer) << "UploadManager::Error" << reply->errorString();
    // A reply that a newer upload replaced no longer speaks for what the user sees.
    if (reply != m_reply)
        return;
    m_failed = true;
    if (m_canceled)
        return;
    // The site took the body and never began its answer: the same silence as a stall.
    if (NetworkAccessManager::HeadersTimedOut(reply)) {
        ReportStatus(StatusType::Error, tr("Upload stalled: the Kelvara Community stopped answering."));
        return;
    }
    ReportStatus(StatusType::Error, tr("Network Error: %1").arg(reply->errorString()));
}

void UploadManager::UploadProgress(qint64 bytesSent, qint64 bytesTotal)
{
    QNetworkReply *reply = ReplyOf(sender());
    if (!reply || reply != m_reply || m_failed || m_canceled)
        return;
    // Sent again from the start (an authentication round trip): counted afresh.
    m_watchdog.Count(bytesSent >= m_sent ? bytesSent - m_sent : bytesSent);
    m_sent = bytesSent;
    if (!m_progress)
        return;
    const QString label =
        ProgressText::Label(tr("Uploading %1\n%2 of %3 %4 (%5 %6)"), ProgressText::FileName(m_currentFile), bytesSent,
                            bytesTotal, m_rateTimer.elapsed());
    if (bytesTotal == -1) {
        ResetProgress();
    } else {
        // Range first: a value outside the old range would be dropped by the bar.
        const ProgressText::BarRange bar = ProgressText::Bar(bytesSent, bytesTotal);
        m_progress->setMaximum(bar.maximum);
        m_progress->setValue(bar.value);
    }
    m_progress->setLabelText(label);
}

void UploadManager::AnswerProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    // A replaced reply's progress must not hide that the followed one has stalled.
    if (ReplyOf(sender()) != m_reply || !m_reply || m_canceled || m_failed)
        return;
    // The announced length tells at once; an answer without one, as it grows.
    if (bytesTotal > MaxAnswerSize || bytesReceived > MaxAnswerSize) {
        EndAsFailed(tr("Upload failed: the Kelvara Community's answer is too large."));
        return;
    }
    m_watchdog.Count(bytesReceived >= m_received ? bytesReceived - m_received : bytesReceived);
    m_received = bytesReceived;
}

void UploadManager::Stalled()
{
    if (!m_reply || m_canceled)
        return;
    qCDebug(lcTransfer) << "UploadManager: less than" << m_watchdog.MinimumBytes() << "bytes moved in"
                        << m_watchdog.Window() << "ms";
    EndAsFailed(tr("Upload stalled: the Kelvara Community stopped answering."));
}

void UploadManager::EndAsFailed(const QString &message)
{
    ReportStatus(StatusType::Error, message);
    StopProgress();
    m_watchdog.Stop();
    m_canceled = true;
    BackgroundNetwork::Abort(m_reply);
}

void UploadManager::Finished()
{
    OnFinished(ReplyOf(sender()));
}

void UploadManager::OnFinished(QNetworkReply *reply)
{
    if (!reply)
        return;
    qCDebug(lcTransfer) << "UploadManager::Finished";
    if (reply != m_reply) {
        EndTransfer(reply);
        return;
    }
    m_watchdog.Stop();
    StopProgress();
    if (m_canceled || reply->error() != QNetworkReply::NoError) {
        EndTransfer(reply);
        return;
    }
    // Bounded here too: a reply handed in from elsewhere may have had no read buffer limit.
    QByteArray answer = reply->read(MaxAnswerSize + 1);
    if (answer.size() > MaxAnswerSize) {
        ReportStatus(StatusType::Error, tr("Upload failed: the Kelvara Community's answer is too large."));
        EndTransfer(reply);
        return;
    }
    ReportStatus(StatusType::Notice, tr("Upload completed."));
    const int nul = answer.indexOf('\0');
    if (nul >= 0)
        answer.truncate(nul);
    EndTransfer(reply);
    emit AnswerReceived(QUrl(QString::fromLatin1(answer)));
}

void UploadManager::Cancel()
{
    ReportStatus(StatusType::Notice, tr("Upload canceled."));
    StopProgress();
    m_watchdog.Stop();
    m_canceled = true;
    // A reply of this thread reports the abort's error and finish at once, inside this call;
    // one of the network thread reports them queued, after its pending progress.
    BackgroundNetwork::Abort(m_reply);
}

void UploadManager::StopProgress()
{
    if (!m_progress)
        return;
    m_progress->SetTransferRunning(false);
}

void UploadManager::EndTransfer(QNetworkReply *reply)
{
    reply->disconnect(this);
    bool posted = false;
    {
        const QMutexLocker lock(&m_posted->mutex);
        posted = m_posted->replies.removeAll(reply) > 0;
    }
    // Not to be touched again: a reply of the network thread is deleted there.
    if (reply == m_reply)
        m_reply = nullptr;
    // Releases the body and, after it, the scratch folder with the archive, on the reply's
    // thread. The body stays open until then: after an abort Qt may still have a read for
    // it queued.
    if (posted)
        reply->deleteLater();
}

} // namespace Hivora
