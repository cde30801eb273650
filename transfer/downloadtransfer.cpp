#include "downloadtransfer.h"

#include "constants.h"
#include "contentdigest.h"
#include "partfilewriter.h"
#include "progresstext.h"

#include "core/logging.h"
#include "core/status.h"
#include "network/constants.h"
#include "network/networkaccessmanager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>

namespace Hivora
{

DownloadTransfer::DownloadTransfer(QNetworkReply *reply, bool ownsReply, const QString &savePath,
                                   const ResumePolicy &resume, const StallRule &stall, QObject *parent)
    : QObject(parent), m_reply(nullptr), m_ownsReply(ownsReply), m_savePath(savePath),
      m_partPath(savePath + QLatin1String(Constants::PartSuffix)), m_downloadUrl(reply->url()), m_resume(resume),
      m_stall(stall)
{
    qRegisterMetaType<TransferResult>();
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &DownloadTransfer::Resume);
    connect(&m_stallTimer, &QTimer::timeout, this, &DownloadTransfer::StallCheck);
    m_stallTimer.setInterval(m_stall.windowMs);
    m_request = reply->request();
    m_request.setUrl(reply->url());
    // Held until Start(), which attaches it.
    m_reply = reply;
}

DownloadTransfer::~DownloadTransfer()
{
    if (!m_ended)
        Detach();
    m_writer.reset();
    if (!m_ended || !m_completed)
        QFile::remove(m_partPath);
}

QNetworkReply *DownloadTransfer::Send(QNetworkRequest request)
{
    // Qt 5 does not follow redirects unless asked; without this the redirect's own body
    // would be saved as the download. Never from https down to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply *reply = NetworkAccessManager::Instance()->get(request);
    // Bounded before the first byte can arrive (queued requests are only sent in their turn).
    reply->setReadBufferSize(NetworkConstants::ReplyReadBufferSize);
    return reply;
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

void DownloadTransfer::Start()
{
    // A part file of this run is always removed when its transfer ends: one still there is
    // of no use.
    QFile::remove(m_partPath);
    // With its parents: the community folder itself only exists once the host has reported
    // its preference, and a first download must not fail for want of it.
    const QString folder = QFileInfo(m_partPath).absolutePath();
    if (!QDir(folder).exists())
        QDir().mkpath(folder);
    m_writer.reset(new PartFileWriter(m_partPath));
    connect(m_writer.get(), &PartFileWriter::Room, this, &DownloadTransfer::Room);
    connect(m_writer.get(), &PartFileWriter::Failed, this, &DownloadTransfer::WriterFailed);
    QNetworkReply *reply = m_reply;
    m_reply = nullptr;
    Attach(reply);
}

bool DownloadTransfer::IsRunning() const
{
    return !m_ended && (m_reply || m_retryTimer.isActive() || m_syncing);
}

bool DownloadTransfer::Cancel()
{
    if (!IsRunning())
        return false;
    Finish(TransferStatus::Canceled);
    return true;
}

void DownloadTransfer::Attach(QNetworkReply *reply)
{
    m_reply = reply;
    m_headersRead = false;
    m_finishPending = false;
    m_lastReceived = 0;
    m_attemptOffset = m_rangeAsked ? m_writer->Size() : 0;
    // Asked again at the address the answer came from, after any redirect, with the same
    // headers.
    m_request = reply->request();
    m_request.setUrl(reply->url());

    connect(reply, &QNetworkReply::readyRead, this, &DownloadTransfer::ReadyRead);
    connect(reply, &QNetworkReply::errorOccurred, this, [this](QNetworkReply::NetworkError) {
        // Reported when the attempt ends: a lost connection may yet be resumed.
        if (IsCurrent(sender()))
            qCDebug(lcTransfer) << "DownloadTransfer: error" << m_reply->errorString() << m_downloadUrl;
    });
    connect(reply, &QNetworkReply::downloadProgress, this, &DownloadTransfer::DownloadProgress);
    connect(reply, &QNetworkReply::metaDataChanged, this, &DownloadTransfer::MetaDataChanged);
    connect(reply, &QNetworkReply::finished, this, &DownloadTransfer::ReplyFinished);
    m_windowBytes = 0;
    m_stallTimer.start();

    // A reply can end while the overwrite question or the queue kept it unconnected; its
    // finished() has then already gone by.
    if (reply->isFinished() || reply->error() != QNetworkReply::NoError) {
        ReplyFinished();
        return;
    }
    if (!ReadHeaders())
        return;
    // What arrived meanwhile is written now: a full read buffer brings no further readyRead.
    if (reply->bytesAvailable() > 0)
        ReadyRead();
}

void DownloadTransfer::Detach()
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

// A slot also runs as a plain call (from Attach or Room): only a signal of another reply is
// none of the current attempt's business.
bool DownloadTransfer::IsCurrent(QObject *sender) const
{
    return m_reply && (sender == m_reply || !qobject_cast<QNetworkReply *>(sender));
}

bool DownloadTransfer::ReadHeaders()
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
            // Appended only when it is the rest of the very version begun: where the part file
            // ends, of the same whole, under the validator asked for. Anything else would
            // splice two versions into one file.
            if (!ResumePolicy::ContinuesAt(m_reply->rawHeader("Content-Range"), m_writer->Size(), m_expectedSize) ||
                !ResumePolicy::SameVersion(m_validator, m_reply->rawHeader("ETag"),
                                           m_reply->rawHeader("Last-Modified"))) {
                StartOver();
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
        m_writer->Restart();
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
    m_writer->Restart();
    m_rangeAsked = false;
    m_ownsReply = true;
    Attach(Send(request));
}

bool DownloadTransfer::Drain()
{
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 300) {
        // An error page is no content; with a bounded read buffer, data left unread would
        // stall the reply for good.
        m_reply->skip(m_reply->bytesAvailable());
        return true;
    }
    m_dataSeen = true;
    return m_writer->ReadFrom(m_reply);
}

void DownloadTransfer::ReadyRead()
{
    if (!IsCurrent(sender()) || !ReadHeaders())
        return;
    Drain();
}

void DownloadTransfer::Room()
{
    if (!m_reply || !m_headersRead || !Drain())
        return;
    if (m_finishPending)
        ReplyFinished();
}

void DownloadTransfer::DownloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    if (!IsCurrent(sender()))
        return;
    m_windowBytes += qMax(qint64{0}, bytesReceived - m_lastReceived);
    m_lastReceived = bytesReceived;
    if (m_reply->error() != QNetworkReply::NoError || !ReadHeaders())
        return;
    // An answer that continues an earlier one counts from where that one stopped.
    bytesReceived += m_attemptOffset;
    if (bytesTotal != -1)
        bytesTotal += m_attemptOffset;
    emit Progress(bytesReceived, bytesTotal);
}

void DownloadTransfer::MetaDataChanged()
{
    if (!IsCurrent(sender()))
        return;
    // The answer has begun: its body's window starts now.
    m_windowBytes = 0;
    m_stallTimer.start();
    ReadHeaders();
}

void DownloadTransfer::ReplyFinished()
{
    if (!IsCurrent(sender()) || !ReadHeaders())
        return;
    m_finishPending = false;
    if (!Drain()) {
        m_finishPending = true; // Room() brings the rest
        return;
    }
    Ending ending;
    ending.status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    ending.reason = m_reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
    ending.error = m_reply->error();
    ending.errorString = m_reply->errorString();
    // A site that never finished its headers has stopped answering, as after a stall.
    ending.stalled = NetworkAccessManager::HeadersTimedOut(m_reply);
    Detach(); // still there until the event loop runs
    AttemptEnded(ending);
}

void DownloadTransfer::StallCheck()
{
    if (!m_reply)
        return;
    if (m_windowBytes >= m_stall.minimumBytes) {
        m_windowBytes = 0;
        return; // moving: the next window begins
    }
    qCDebug(lcTransfer) << "DownloadTransfer:" << m_windowBytes << "bytes in" << m_stall.windowMs << "ms"
                        << m_downloadUrl;
    Ending ending;
    ending.status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    ending.error = QNetworkReply::TimeoutError; // judged as the connection lost it would be
    ending.stalled = true;
    Detach();
    AttemptEnded(ending);
}

void DownloadTransfer::AttemptEnded(const Ending &ending)
{
    // The writes so far decide it: their failure, and whether a body without a stated
    // length is whole.
    const bool checkCutShort = ending.error == QNetworkReply::NoError && m_expectedSize < 0 && m_writer->Size() > 0;
    m_syncing = true;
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
    const qint64 size = m_writer->Size();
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
    m_rangeAsked = ResumePolicy::Prepare(&request, m_acceptsRanges, m_validator, m_writer->Size());
    if (!m_rangeAsked)
        m_writer->Restart();
    qCDebug(lcTransfer) << "DownloadTransfer: asking again" << request.url() << "from" << m_writer->Size();
    m_ownsReply = true;
    Attach(Send(request));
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
        completed.size = m_writer->Size();
        completed.etag = m_etag;
        completed.lastModified = m_lastModified;
    }
    // Waits for the write that runs; the rest of an unfinished file is of no use.
    m_writer.reset();
    if (!m_completed)
        QFile::remove(m_partPath);
    emit Ended(result);
}

} // namespace Hivora
