#include "downloadtransfer.h"

#include "constants.h"
#include "contentdigest.h"
#include "partfilewriter.h"
#include "progresstext.h"

#include "core/logging.h"
#include "core/status.h"
#include "network/backgroundnetwork.h"
#include "network/constants.h"
#include "network/networkaccessmanager.h"
#include "network/ratewatchdog.h"
#include "network/threadedreply.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>

namespace Hivora
{

DownloadTransfer::DownloadTransfer(QNetworkReply *reply, const QString &savePath, const ResumePolicy &resume,
                                   const StallRule &stall, QObject *parent)
    : DownloadTransfer(reply->request(), savePath, resume, stall, parent)
{
    m_engineReply = reply;
    m_downloadUrl = reply->url();
    m_request.setUrl(reply->url());
}

DownloadTransfer::DownloadTransfer(const QNetworkRequest &request, const QString &savePath, const ResumePolicy &resume,
                                   const StallRule &stall, QObject *parent)
    : QObject(parent), m_savePath(savePath), m_partPath(savePath + QLatin1String(Constants::PartSuffix)),
      m_link(std::make_shared<TransferLink>()), m_downloadUrl(request.url()), m_request(request), m_resume(resume),
      m_stall(stall)
{
    qRegisterMetaType<TransferResult>();
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &DownloadTransfer::Resume);
    connect(&m_watchdog, &RateWatchdog::Stalled, this, &DownloadTransfer::Stalled);
    m_watchdog.SetWindow(m_stall.windowMs);
    m_watchdog.SetMinimumBytes(m_stall.minimumBytes);
}

DownloadTransfer::~DownloadTransfer()
{
    if (!m_ended) {
        Detach();
        if (m_engineReply)
            m_engineReply->abort();
    }
    Unlink();
    m_writer.reset();
    if ((!m_ended || !m_completed) && !m_suspended)
        QFile::remove(m_partPath);
}

qint64 DownloadTransfer::WrittenSize() const
{
    std::lock_guard<std::mutex> lock(m_link->mutex);
    return m_writer->Size();
}

void DownloadTransfer::RestartFile()
{
    std::lock_guard<std::mutex> lock(m_link->mutex);
    m_writer->Restart();
}

void DownloadTransfer::Unlink()
{
    std::lock_guard<std::mutex> lock(m_link->mutex);
    m_link->transfer = nullptr;
    m_link->writer = nullptr;
}

QString DownloadTransfer::SiteAnswered(const QUrl &url, int status, const QByteArray &reason)
{
    const QString path = url.path();
    QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    if (name.isEmpty())
        name = url.toDisplayString();
    return tr("Download failed: %1 (the site answered %2 %3)")
        .arg(name)
        .arg(status)
        .arg(QString::fromLatin1(reason).trimmed());
}

void DownloadTransfer::ResumeFrom(const ResumeState &state)
{
    m_resuming = true;
    m_acceptsRanges = state.acceptsRanges;
    m_etag = state.etag;
    m_lastModified = state.lastModified;
    m_validator = ResumePolicy::Validator(state.etag.toLatin1(), state.lastModified.toLatin1());
    m_expectedSize = state.total;
    m_dataSeen = true;
}

ResumeState DownloadTransfer::Validators() const
{
    ResumeState state;
    state.total = m_expectedSize;
    state.acceptsRanges = m_acceptsRanges;
    state.etag = m_etag;
    state.lastModified = m_lastModified;
    return state;
}

ResumeState DownloadTransfer::Suspend()
{
    ResumeState state = Validators();
    if (m_ended)
        return state;
    m_ended = true;
    m_suspended = true;
    Detach();
    if (m_engineReply)
        m_engineReply->abort();
    Unlink();
    // Waits for the write that runs; what is queued is dropped, and the file on disk, a
    // prefix of the body, is what a resume continues.
    if (m_writer && m_writer->HasPartial())
        m_writer->Flush();
    m_writer.reset();
    state.size = QFileInfo(m_partPath).size();
    return state;
}

void DownloadTransfer::Start()
{
    // A part file of this run is always removed when its transfer ends: one still there is
    // of no use, unless a paused transfer continues it.
    const qint64 kept = m_resuming ? QFileInfo(m_partPath).size() : 0;
    if (kept <= 0) {
        QFile::remove(m_partPath);
        if (m_resuming) {
            m_resuming = false;
            m_dataSeen = false;
            emit StartedOver();
        }
    }
    // With its parents: the community folder itself only exists once the host has reported
    // its preference, and a first download must not fail for want of it.
    const QString folder = QFileInfo(m_partPath).absolutePath();
    if (!QDir(folder).exists())
        QDir().mkpath(folder);
    m_writer.reset(new PartFileWriter(m_partPath));
    connect(m_writer.get(), &PartFileWriter::Failed, this, &DownloadTransfer::WriterFailed);
    {
        std::lock_guard<std::mutex> lock(m_link->mutex);
        m_link->transfer = this;
        m_link->writer = m_writer.get();
    }
    if (m_resuming) {
        ResumeState state;
        state.size = kept;
        state.acceptsRanges = m_acceptsRanges;
        state.etag = m_etag;
        state.lastModified = m_lastModified;
        QNetworkRequest request = m_request;
        m_rangeAsked = state.CanContinue() && ResumePolicy::Prepare(&request, m_acceptsRanges, m_validator, kept);
        if (m_rangeAsked) {
            m_writer->Continue(kept);
        } else {
            QFile::remove(m_partPath);
            emit StartedOver();
        }
        Send(request);
        return;
    }
    if (!m_engineReply) {
        Send(m_request);
        return;
    }
    // A page load of the network thread gives its real reply up, to be read there.
    if (auto *threaded = qobject_cast<ThreadedReply *>(m_engineReply.data())) {
        const quint64 serial = ++m_serial;
        const std::shared_ptr<TransferLink> link = m_link;
        const bool handed = threaded->HandOver([link, serial](QNetworkReply *reply, const QByteArray &buffered) {
            reply->setReadBufferSize(NetworkConstants::ReplyReadBufferSize);
            Adopt(new ReplyReader(reply, true, link, serial, buffered), link, serial);
        });
        if (handed) {
            m_sending = true;
            m_watchdog.Start();
            return;
        }
    }
    // The engine's reply is read where the engine made it.
    QNetworkReply *reply = m_engineReply;
    reply->setReadBufferSize(NetworkConstants::ReplyReadBufferSize);
    ++m_serial;
    AttachReader(new ReplyReader(reply, false, m_link, m_serial), m_serial);
}

bool DownloadTransfer::IsRunning() const
{
    return !m_ended;
}

bool DownloadTransfer::Cancel()
{
    if (!IsRunning())
        return false;
    Finish(TransferStatus::Canceled);
    return true;
}

void DownloadTransfer::Send(QNetworkRequest request)
{
    // Qt 5 does not follow redirects unless asked; without this the redirect's own body
    // would be saved as the download. Never from https down to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    m_sending = true;
    m_watchdog.Start(); // an answer that never comes is a stall as well
    const quint64 serial = ++m_serial;
    const std::shared_ptr<TransferLink> link = m_link;
    NetworkAccessManager::Instance()->Background()->Get(request, [link, serial](QNetworkReply *reply) {
        // On the network thread, before the reply can emit anything.
        reply->setReadBufferSize(NetworkConstants::ReplyReadBufferSize);
        Adopt(new ReplyReader(reply, true, link, serial), link, serial);
    });
}

void DownloadTransfer::Adopt(ReplyReader *reader, const std::shared_ptr<TransferLink> &link, quint64 serial)
{
    std::lock_guard<std::mutex> lock(link->mutex);
    if (!link->transfer) {
        reader->Stop();
        return;
    }
    // Posted under the lock: the transfer cannot go before the event is queued, and an
    // event queued for an object that goes is dropped with it.
    DownloadTransfer *transfer = link->transfer;
    QMetaObject::invokeMethod(
        transfer, [transfer, reader, serial]() { transfer->AttachReader(reader, serial); }, Qt::QueuedConnection);
}

void DownloadTransfer::AttachReader(ReplyReader *reader, quint64 serial)
{
    if (m_ended || serial != m_serial) {
        // An attempt given up before its reply was there.
        QMetaObject::invokeMethod(reader, "Stop", Qt::QueuedConnection);
        return;
    }
    m_sending = false;
    m_reader = reader;
    {
        std::lock_guard<std::mutex> lock(m_link->mutex);
        m_link->writing = serial;
    }
    connect(reader, &ReplyReader::Head, this, &DownloadTransfer::Head);
    connect(reader, &ReplyReader::Moved, this, &DownloadTransfer::Moved);
    connect(reader, &ReplyReader::Ended, this, &DownloadTransfer::ReaderEnded);
    // Queued: the writer lets its buffers go on other threads.
    connect(m_writer.get(), &PartFileWriter::Room, reader, &ReplyReader::Room, Qt::QueuedConnection);
    m_watchdog.Start();
    if (reader->thread() == thread())
        reader->Begin();
    else
        QMetaObject::invokeMethod(reader, "Begin", Qt::QueuedConnection);
}

void DownloadTransfer::Detach()
{
    m_watchdog.Stop();
    m_retryTimer.stop();
    m_sending = false;
    ++m_serial; // a reader on its way is stopped when it comes
    {
        // From here the attempt's reader, whatever it is doing on its thread, writes nothing.
        std::lock_guard<std::mutex> lock(m_link->mutex);
        m_link->writing = 0;
    }
    ReplyReader *reader = m_reader;
    m_reader = nullptr;
    if (!reader)
        return;
    reader->disconnect(this);
    m_writer->disconnect(reader);
    if (reader->thread() == thread())
        reader->Stop();
    else
        QMetaObject::invokeMethod(reader, "Stop", Qt::QueuedConnection);
}

void DownloadTransfer::Head(const ReplyHead &head)
{
    if (!m_reader || sender() != m_reader)
        return;
    // The answer has begun: its body's window starts now.
    m_watchdog.Start();
    m_request = head.request;
    m_request.setUrl(head.url);
    m_attemptOffset = m_rangeAsked ? WrittenSize() : 0;
    if (!JudgeHead(head))
        return;
    // An empty answer is no content: nothing is saved, and nothing said, as for the engine's
    // replies that announce it.
    if (head.status >= 200 && head.status < 300 && head.status != 206 && head.contentLength == 0 &&
        WrittenSize() == 0) {
        Finish(TransferStatus::NothingSaved);
        return;
    }
    if (head.status < 300) {
        m_dataSeen = true;
        emit Answered();
    }
    ReplyReader *reader = m_reader;
    if (reader->thread() == thread())
        reader->Go();
    else
        QMetaObject::invokeMethod(reader, "Go", Qt::QueuedConnection);
}

bool DownloadTransfer::JudgeHead(const ReplyHead &head)
{
    const int status = head.status;
    if (m_rangeAsked) {
        if (status == 206) {
            // Appended only when it is the rest of the very version begun: where the part file
            // ends, of the same whole, under the validator asked for. Anything else would
            // splice two versions into one file.
            if (!ResumePolicy::ContinuesAt(head.contentRange, WrittenSize(), m_expectedSize) ||
                !ResumePolicy::SameVersion(m_validator, head.etag, head.lastModified)) {
                StartOver();
                return false;
            }
            const QByteArray stated = StatedSha256(head.reprDigest, head.digest);
            if (!stated.isEmpty())
                m_statedSha256 = stated;
            return true;
        }
        if (status != 200)
            return true; // fails as any error status does
        // The version changed since the first attempt: the whole of the new one comes.
        RestartFile();
        emit StartedOver();
        m_rangeAsked = false;
        m_attemptOffset = 0;
    }
    if (status >= 400)
        return true;

    m_etag = QString::fromLatin1(head.etag);
    m_lastModified = QString::fromLatin1(head.lastModified);
    m_acceptsRanges = ResumePolicy::AcceptsRanges(head.acceptRanges);
    m_validator = ResumePolicy::Validator(head.etag, head.lastModified);
    // A body Qt decodes is not the one Content-Length, ranges and digests speak of.
    const QByteArray encoding = head.contentEncoding.trimmed().toLower();
    const bool decoded = !encoding.isEmpty() && encoding != "identity";
    m_expectedSize = decoded ? -1 : head.contentLength;
    m_statedSha256 = decoded ? QByteArray() : StatedSha256(head.reprDigest, head.digest);
    if (decoded)
        m_acceptsRanges = false;

    // Room for the archive and its extraction, checked before the first byte is written.
    if (m_expectedSize > 0) {
        const QString folder = QFileInfo(m_partPath).absolutePath();
        const QStorageInfo storage(folder);
        if (storage.isValid() && storage.bytesAvailable() >= 0 && storage.bytesAvailable() < 2 * m_expectedSize) {
            Fail(NoSpaceMessage(folder));
            return false;
        }
    }
    return true;
}

void DownloadTransfer::StartOver()
{
    qCDebug(lcTransfer) << "DownloadTransfer: the answer is not the rest of" << m_downloadUrl << "- starting over";
    QNetworkRequest request = m_request;
    ResumePolicy::Prepare(&request, false, QByteArray(), 0);
    Detach();
    RestartFile();
    m_rangeAsked = false;
    emit StartedOver();
    Send(request);
}

void DownloadTransfer::Moved(qint64 bytes, qint64 received, qint64 total)
{
    if (!m_reader || sender() != m_reader)
        return;
    m_watchdog.Count(bytes);
    // An answer that continues an earlier one counts from where that one stopped.
    received += m_attemptOffset;
    if (total != -1)
        total += m_attemptOffset;
    emit Progress(received, total);
}

void DownloadTransfer::ReaderEnded(const ReplyEnd &end)
{
    if (!m_reader || sender() != m_reader)
        return;
    Ending ending;
    ending.status = end.status;
    ending.reason = end.reason;
    ending.error = end.error;
    ending.errorString = end.errorString;
    // A site that never finished its headers has stopped answering, as after a stall.
    ending.stalled = end.headersTimedOut;
    if (!end.errorString.isEmpty() && end.error != QNetworkReply::NoError)
        qCDebug(lcTransfer) << "DownloadTransfer: error" << end.errorString << m_downloadUrl;
    Detach();
    AttemptEnded(ending);
}

void DownloadTransfer::Stalled()
{
    if (!m_reader && !m_sending)
        return;
    qCDebug(lcTransfer) << "DownloadTransfer: under" << m_stall.minimumBytes << "bytes in" << m_stall.windowMs << "ms"
                        << m_downloadUrl;
    Ending ending;
    ending.status = m_dataSeen ? 200 : 0;
    ending.error = QNetworkReply::TimeoutError; // judged as the connection lost it would be
    ending.stalled = true;
    Detach();
    AttemptEnded(ending);
}

void DownloadTransfer::AttemptEnded(const Ending &ending)
{
    if (m_ended)
        return;
    // The writes so far decide it: their failure, and whether a body without a stated
    // length is whole.
    const bool checkCutShort = ending.error == QNetworkReply::NoError && m_expectedSize < 0 && WrittenSize() > 0;
    m_syncing = true;
    std::lock_guard<std::mutex> lock(m_link->mutex);
    m_writer->Sync(checkCutShort, [this, ending](const PartFileState &state) {
        m_syncing = false;
        if (!m_ended)
            Judge(ending, state);
    });
}

void DownloadTransfer::Judge(const Ending &ending, const PartFileState &state)
{
    if (state.status == PartFileState::Status::OpenFailed) {
        Fail(tr("Error opening save file: %1").arg(state.errorString));
        return;
    }
    if (state.status == PartFileState::Status::WriteFailed) {
        Fail(WriteFailure(state));
        return;
    }
    const qint64 size = WrittenSize();
    // No status at all: the connection went before an answer to asking again came.
    const bool answered = ending.status == 200 || ending.status == 206 || (ending.status == 0 && m_attempt > 0);
    // Qt can end an answer cut short as though it were whole: a stated length tells; without
    // one (compressed or chunked) only the archive's own end does.
    const bool shortBody =
        ending.error == QNetworkReply::NoError && (m_expectedSize >= 0 ? size < m_expectedSize : state.cutShort);
    const bool stalled = ending.stalled;
    const bool lost = stalled || shortBody || ResumePolicy::IsConnectionLoss(ending.error);
    if (lost && answered && size > 0 && m_attempt < m_resume.Attempts()) {
        ++m_attempt;
        ReportStatus(StatusType::Warning, tr("Connection lost; resuming %1 (attempt %2 of %3)…")
                                              .arg(ProgressText::FileName(m_savePath))
                                              .arg(m_attempt)
                                              .arg(m_resume.Attempts()));
        // The dialog stays, at the place the file has reached: Qt's last report may be up to
        // a tenth of a second old.
        emit Progress(size, m_expectedSize);
        m_retryTimer.start(m_resume.DelayBefore(m_attempt));
        return;
    }
    if (stalled) {
        Fail(tr("Download stalled: the Kelvara Community stopped answering."));
        return;
    }
    if (ending.status >= 400) {
        Fail(SiteAnswered(m_downloadUrl, ending.status, ending.reason));
        return;
    }
    if (ending.error != QNetworkReply::NoError) {
        Fail(tr("Network Error: %1").arg(ending.errorString));
        return;
    }
    if (shortBody) {
        Fail(tr("Download incomplete: %1").arg(ProgressText::FileName(m_savePath)));
        return;
    }
    if (!m_dataSeen) {
        Finish(TransferStatus::NothingSaved);
        return;
    }
    Finish(TransferStatus::Completed);
}

void DownloadTransfer::Resume()
{
    QNetworkRequest request = m_request;
    m_rangeAsked = ResumePolicy::Prepare(&request, m_acceptsRanges, m_validator, WrittenSize());
    if (!m_rangeAsked)
        RestartFile();
    qCDebug(lcTransfer) << "DownloadTransfer: asking again" << request.url() << "from" << WrittenSize();
    Send(request);
}

void DownloadTransfer::WriterFailed(const PartFileState &state)
{
    if (m_ended)
        return;
    Fail(state.status == PartFileState::Status::OpenFailed ? tr("Error opening save file: %1").arg(state.errorString)
                                                           : WriteFailure(state));
}

QString DownloadTransfer::WriteFailure(const PartFileState &state) const
{
    const QString folder = QFileInfo(m_partPath).absolutePath();
    const QStorageInfo storage(folder);
    if (state.error == QFileDevice::ResourceError || (storage.isValid() && storage.bytesAvailable() == 0))
        return NoSpaceMessage(folder);
    const QString message = tr("Cannot write to %1: %2").arg(QDir::toNativeSeparators(folder), state.errorString);
    return message + tr(". Choose another community folder under Window > Preferences > Kelvara Community.");
}

QString DownloadTransfer::NoSpaceMessage(const QString &folder) const
{
    const QString message = tr("Not enough disk space to save %1 in %2")
                                .arg(ProgressText::FileName(m_savePath), QDir::toNativeSeparators(folder));
    // Temp lies in the community folder, which the user can move elsewhere.
    return message + tr(". Free some space or choose another community folder under Window > Preferences > "
                        "Kelvara Community.");
}

void DownloadTransfer::Fail(const QString &message)
{
    Finish(TransferStatus::Failed, message);
}

void DownloadTransfer::Finish(TransferStatus status, const QString &message)
{
    if (m_ended)
        return;
    m_ended = true;
    Detach();
    TransferResult result;
    result.status = status;
    result.message = message;
    m_completed = status == TransferStatus::Completed;
    if (m_completed) {
        CompletedDownload &completed = result.download;
        completed.partPath = m_partPath;
        completed.savePath = m_savePath;
        completed.source = m_downloadUrl.toString();
        completed.hasher = m_writer->Hasher();
        completed.statedSha256 = m_statedSha256;
        completed.size = WrittenSize();
        completed.etag = m_etag;
        completed.lastModified = m_lastModified;
    }
    // Waits for the write that runs; the rest of an unfinished file is of no use.
    Unlink();
    m_writer.reset();
    if (!m_completed)
        QFile::remove(m_partPath);
    emit Ended(result);
}

} // namespace Hivora
