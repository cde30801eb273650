#include "replyreader.h"

#include "partfilewriter.h"

#include "network/networkaccessmanager.h"

namespace Hivora
{

namespace
{
constexpr int ReportInterval = 100;
// How long a buffer that is not full may wait for more before it is written.
constexpr int FlushDelay = 100;
} // namespace

ReplyReader::ReplyReader(QNetworkReply *reply, bool ownsReply, std::shared_ptr<TransferLink> link, quint64 serial,
                         const QByteArray &buffered)
    : m_reply(reply), m_ownsReply(ownsReply), m_link(std::move(link)), m_serial(serial), m_bufferedBytes(buffered)
{
    if (!m_bufferedBytes.isEmpty()) {
        m_buffered.setBuffer(&m_bufferedBytes);
        m_buffered.open(QIODevice::ReadOnly);
    }
    qRegisterMetaType<ReplyHead>();
    qRegisterMetaType<ReplyEnd>();
    m_reportTimer.setSingleShot(true);
    m_reportTimer.setInterval(ReportInterval);
    connect(&m_reportTimer, &QTimer::timeout, this, [this]() { Report(true); });
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(FlushDelay);
    // What a slow answer brought reaches the disk soon all the same.
    connect(&m_flushTimer, &QTimer::timeout, this, [this]() {
        if (!m_go || m_stopped)
            return;
        std::lock_guard<std::mutex> lock(m_link->mutex);
        if (m_link->writer && m_link->writing == m_serial)
            m_link->writer->Flush();
    });
}

ReplyReader::~ReplyReader()
{
    if (m_reply) {
        m_reply->disconnect(this);
        if (m_ownsReply)
            delete m_reply.data();
    }
}

void ReplyReader::Begin()
{
    QNetworkReply *reply = m_reply;
    // What came before the hand-over has been received, whether or not Qt says so again.
    if (m_buffered.isOpen())
        m_received = m_bufferedBytes.size() + reply->bytesAvailable();
    connect(reply, &QNetworkReply::metaDataChanged, this, &ReplyReader::MetaDataChanged);
    connect(reply, &QNetworkReply::readyRead, this, &ReplyReader::ReadyRead);
    connect(reply, &QNetworkReply::downloadProgress, this, &ReplyReader::Progress);
    connect(reply, &QNetworkReply::finished, this, &ReplyReader::Finished);
    // A reply can end while the overwrite question or the queue kept it unconnected; its
    // finished() has then already gone by.
    if (reply->isFinished() || reply->error() != QNetworkReply::NoError) {
        Finished();
        return;
    }
    if (TakeHead() && !m_stopped && reply->bytesAvailable() > 0)
        ReadyRead();
}

bool ReplyReader::TakeHead()
{
    if (m_headTaken)
        return true;
    const QVariant statusAttribute = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttribute.isValid())
        return false; // not there yet
    const int status = statusAttribute.toInt();
    if (status >= 300 && status < 400 && !m_reply->isFinished())
        return false; // a redirect being followed
    m_headTaken = true;
    m_skip = status >= 300;
    ReplyHead head;
    head.status = status;
    head.reason = m_reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
    head.url = m_reply->url();
    head.request = m_reply->request();
    head.etag = m_reply->rawHeader("ETag");
    head.lastModified = m_reply->rawHeader("Last-Modified");
    head.acceptRanges = m_reply->rawHeader("Accept-Ranges");
    head.contentEncoding = m_reply->rawHeader("Content-Encoding");
    head.contentRange = m_reply->rawHeader("Content-Range");
    head.reprDigest = m_reply->rawHeader("Repr-Digest");
    head.digest = m_reply->rawHeader("Digest");
    bool ok = false;
    const qint64 length = m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
    head.contentLength = ok ? length : -1;
    emit Head(head);
    return true;
}

void ReplyReader::MetaDataChanged()
{
    TakeHead();
}

void ReplyReader::Go()
{
    if (m_stopped || m_go)
        return;
    m_go = true;
    if (!m_reply)
        return;
    if (Drain() && m_finished)
        Finished();
}

void ReplyReader::Stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    m_reportTimer.stop();
    m_flushTimer.stop();
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
        if (m_ownsReply)
            m_reply->deleteLater();
        m_reply.clear();
    }
    deleteLater();
}

bool ReplyReader::Drain()
{
    if (m_skip) {
        // An error page is no content; with a bounded read buffer, data left unread would
        // stall the reply for good.
        m_reply->skip(m_reply->bytesAvailable());
        m_buffered.close();
        return true;
    }
    if (!m_go)
        return false; // held in the reply's buffer until the head is judged
    std::lock_guard<std::mutex> lock(m_link->mutex);
    if (!m_link->writer || m_link->writing != m_serial)
        return false; // the attempt is over; Stop() follows
    if (m_buffered.isOpen()) {
        if (!m_link->writer->ReadFrom(&m_buffered))
            return false;
        m_buffered.close();
    }
    const bool drained = m_link->writer->ReadFrom(m_reply);
    // What a slow answer brought reaches the disk soon all the same.
    if (m_link->writer->HasPartial() && !m_flushTimer.isActive())
        m_flushTimer.start();
    return drained;
}

void ReplyReader::ReadyRead()
{
    if (m_stopped || !TakeHead() || m_stopped)
        return;
    Drain();
}

void ReplyReader::Room()
{
    if (m_stopped || !m_reply || !m_go)
        return;
    if (Drain() && m_finished)
        Finished();
}

void ReplyReader::Progress(qint64 received, qint64 total)
{
    if (m_stopped)
        return;
    m_received = received;
    m_total = total;
    Report(false);
}

void ReplyReader::Report(bool now)
{
    if (!now && m_reportTimer.isActive())
        return;
    const qint64 moved = m_received - m_reported;
    m_reported = m_received;
    m_reportTimer.start();
    if (moved > 0 || now)
        emit Moved(qMax(qint64{0}, moved), m_received, m_total);
}

void ReplyReader::Finished()
{
    if (m_stopped || m_ended || !m_reply)
        return;
    m_finished = true;
    TakeHead();
    if (m_stopped)
        return;
    // The body is written before the end is told; Go() or Room() comes back here.
    if (m_headTaken && !Drain())
        return;
    if (!m_headTaken)
        m_skip = true;
    m_ended = true;
    m_reportTimer.stop();
    m_flushTimer.stop();
    if (m_go && !m_skip) {
        std::lock_guard<std::mutex> lock(m_link->mutex);
        if (m_link->writer && m_link->writing == m_serial)
            m_link->writer->Flush();
    }
    Report(true);
    if (m_stopped)
        return;
    ReplyEnd end;
    end.status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    end.reason = m_reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
    end.error = m_reply->error();
    end.errorString = m_reply->errorString();
    end.headersTimedOut = NetworkAccessManager::HeadersTimedOut(m_reply);
    emit Ended(end);
}

} // namespace Hivora
