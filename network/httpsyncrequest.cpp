#include "httpsyncrequest.h"

#include "constants.h"
#include "networkaccessmanager.h"

#include "core/constants.h"

#include <QBuffer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

namespace Hivora
{

namespace
{
// The one-host back-end judges like the connection-level client it stands in for: an HTTP
// answer with an error status is a finished request, not a failure. Only errors that left
// no complete answer (connection, time-out, proxy, authentication) count as failure.
bool AnsweredWithoutTransportError(QNetworkReply *reply)
{
    const QNetworkReply::NetworkError error = reply->error();
    if (error == QNetworkReply::NoError)
        return true;
    if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        return false;
    if (error == QNetworkReply::AuthenticationRequiredError)
        return false;
    const bool contentError =
        error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError;
    const bool serverError = error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError;
    return contentError || serverError;
}
} // namespace

HttpSyncRequest::HttpSyncRequest(QObject *parent) : QObject(parent)
{
    m_watchdog.SetWindow(NetworkConstants::SyncStallWindow);
}

HttpSyncRequest::HttpSyncRequest(const QString &hostName, quint16 port, QObject *parent) : HttpSyncRequest(parent)
{
    m_hostName = hostName;
    m_port = port;
}

HttpSyncRequest::HttpSyncRequest(QNetworkAccessManager *manager) : HttpSyncRequest(static_cast<QObject *>(nullptr))
{
    m_manager = manager;
}

HttpSyncRequest::~HttpSyncRequest() = default;

bool HttpSyncRequest::SyncNetGet(const QString &url, QByteArray *body)
{
    if (!m_manager || m_waiting)
        return false;
    m_body = body;
    QNetworkAccessManager *manager = m_manager;
    connect(manager, &QNetworkAccessManager::finished, this, &HttpSyncRequest::NetFinished, Qt::UniqueConnection);
    connect(manager, &QObject::destroyed, this, &HttpSyncRequest::ManagerDestroyed, Qt::UniqueConnection);

    QNetworkReply *reply = manager->get(QNetworkRequest(QUrl(url)));
    // Taken in as it arrives, so that the reply never buffers more than the bound.
    connect(reply, &QIODevice::readyRead, this, &HttpSyncRequest::ReplyReadyRead);
    bool success = Wait(reply);

    if (m_manager) {
        disconnect(m_manager.data(), &QNetworkAccessManager::finished, this, &HttpSyncRequest::NetFinished);
        disconnect(m_manager.data(), &QObject::destroyed, this, &HttpSyncRequest::ManagerDestroyed);
    }
    if (m_reply) {
        ReplyReadyRead();
        m_reply->deleteLater();
    }
    // A body over the bound is no answer at all, not its first part.
    success = success && !m_tooLarge;
    if (m_body)
        *m_body = m_tooLarge ? QByteArray() : m_netAnswer;
    m_netAnswer.clear();
    m_body = nullptr;
    m_reply = nullptr;
    return success;
}

bool HttpSyncRequest::SyncGet(const QString &path, QIODevice *to)
{
    if (m_waiting)
        return false;
    m_answer = to;
    QNetworkReply *reply = HostManager()->get(NetworkAccessManager::Http1Request(QNetworkRequest(QUrl(HostUrl(path)))));
    connect(reply, &QIODevice::readyRead, this, &HttpSyncRequest::ReplyReadyRead);
    const bool success = Wait(reply);
    if (m_reply) {
        ReplyReadyRead();
        m_reply->deleteLater();
    }
    m_answer = nullptr;
    m_reply = nullptr;
    return success && !m_tooLarge;
}

bool HttpSyncRequest::SyncPost(const QString &path, QIODevice *data, QIODevice *to)
{
    if (m_waiting)
        return false;
    m_answer = to;
    QNetworkRequest request{QUrl(HostUrl(path))};
    // The connection-level client sent its posts as form data unless told otherwise.
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    QNetworkReply *reply = HostManager()->post(NetworkAccessManager::Http1Request(request), data);
    connect(reply, &QIODevice::readyRead, this, &HttpSyncRequest::ReplyReadyRead);
    const bool success = Wait(reply);
    if (m_reply) {
        ReplyReadyRead();
        m_reply->deleteLater();
    }
    m_answer = nullptr;
    m_reply = nullptr;
    return success && !m_tooLarge;
}

bool HttpSyncRequest::SyncPost(const QString &path, const QByteArray &data, QIODevice *to)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    return SyncPost(path, &buffer, to);
}

void HttpSyncRequest::NetFinished(QNetworkReply *reply)
{
    if (!m_waiting || reply != m_reply)
        return;
    EndWait(reply->error() == QNetworkReply::NoError);
}

void HttpSyncRequest::HttpFinished(QNetworkReply *reply)
{
    if (!m_waiting || reply != m_reply)
        return;
    EndWait(AnsweredWithoutTransportError(reply));
}

void HttpSyncRequest::TimedOut()
{
    if (!m_waiting)
        return;
    // Aborting finishes the reply at once with OperationCanceledError, which ends the wait
    // through the finish slot; end it here as well in case the reply is already gone.
    if (m_reply)
        m_reply->abort();
    if (m_waiting)
        EndWait(false);
}

void HttpSyncRequest::ManagerDestroyed()
{
    // A destroyed manager takes its replies with it; none of them will ever finish.
    if (m_waiting)
        EndWait(false);
}

void HttpSyncRequest::EndWait(bool success)
{
    m_success = success;
    m_waiting = false;
    m_loop.exit(0);
}

void HttpSyncRequest::ReplyReadyRead()
{
    // An aborted reply is closed.
    if (!m_reply || m_tooLarge || !m_reply->isOpen())
        return;
    const QByteArray chunk = m_reply->read(Constants::MaxDocumentSize + 1 - m_answerBytes);
    m_answerBytes += chunk.size();
    if (m_answerBytes > Constants::MaxDocumentSize) {
        m_tooLarge = true;
        // Finishes the reply, which ends the wait as failed.
        if (m_waiting)
            m_reply->abort();
        return;
    }
    if (chunk.isEmpty())
        return;
    if (m_body)
        m_netAnswer += chunk;
    else if (m_answer)
        m_answer->write(chunk);
}

bool HttpSyncRequest::Wait(QNetworkReply *reply)
{
    m_reply = reply;
    m_success = false;
    m_waiting = true;
    m_tooLarge = false;
    m_answerBytes = 0;
    m_sent = 0;
    m_received = 0;
    connect(reply, &QObject::destroyed, this, &HttpSyncRequest::ManagerDestroyed);
    // Each direction reports its running total; one sent again from the start counts afresh.
    connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64) {
        m_watchdog.Count(sent >= m_sent ? sent - m_sent : sent);
        m_sent = sent;
    });
    connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64) {
        m_watchdog.Count(received >= m_received ? received - m_received : received);
        m_received = received;
    });
    const QMetaObject::Connection stalled =
        connect(&m_watchdog, &RateWatchdog::Stalled, this, &HttpSyncRequest::TimedOut);
    m_watchdog.Start();

    QTimer limit;
    limit.setSingleShot(true);
    limit.setTimerType(Qt::PreciseTimer); // a coarse timer may end the wait up to 5 % early
    connect(&limit, &QTimer::timeout, this, &HttpSyncRequest::TimedOut);
    limit.start(m_timeLimit);

    // The reply may have finished before the loop runs (an error found at once); an exit
    // requested then would be lost, so only enter the loop while still waiting.
    if (m_waiting)
        m_loop.exec();
    m_waiting = false;
    m_watchdog.Stop();
    disconnect(stalled);
    if (m_reply)
        disconnect(m_reply.data(), &QObject::destroyed, this, &HttpSyncRequest::ManagerDestroyed);
    return m_success;
}

QNetworkAccessManager *HttpSyncRequest::HostManager()
{
    if (!m_hostManager) {
        m_hostManager = new QNetworkAccessManager(this);
        NetworkAccessManager::KeepQt5Protocol(m_hostManager);
        connect(m_hostManager, &QNetworkAccessManager::finished, this, &HttpSyncRequest::HttpFinished);
    }
    return m_hostManager;
}

QString HttpSyncRequest::HostUrl(const QString &path) const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(m_hostName);
    url.setPort(m_port);
    // The path is only the request target on the connection to this one host: a path that
    // reads as another address ("http://...", "//other/...") must not send the request there.
    const int queryStart = path.indexOf(QLatin1Char('?'));
    QString target = queryStart < 0 ? path : path.left(queryStart);
    if (!target.startsWith(QLatin1Char('/')))
        target.prepend(QLatin1Char('/'));
    url.setPath(target, QUrl::TolerantMode);
    if (queryStart >= 0)
        url.setQuery(path.mid(queryStart + 1), QUrl::TolerantMode);
    return url.toString();
}

} // namespace Hivora
