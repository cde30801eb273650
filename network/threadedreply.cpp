#include "threadedreply.h"

#include "backgroundnetwork.h"
#include "constants.h"
#include "networkaccessmanager.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <cstring>
#include <mutex>

namespace Hivora
{

// What the two sides reach each other by. Each side clears its own pointer, under the lock,
// before it goes, and the other posts to it only under the lock: an event queued for an object
// that goes is dropped with it.
struct ThreadedReply::Link {
    std::mutex mutex;
    ThreadedReply *reply = nullptr; // the GUI thread's
    Relay *relay = nullptr;         // the network thread's
    // Asked for before the relay was there.
    bool abortAsked = false;
    bool releaseAsked = false;
    // Given up by the relay, not yet taken by the reply.
    QNetworkReply *released = nullptr;

    // Bytes posted to the reply and not yet read from it, and the most that may be (0: no bound).
    std::atomic<qint64> queued{0};
    std::atomic<qint64> cap{0};
    // The relay stopped reading for want of room; whoever clears it makes the relay read again.
    std::atomic<bool> paused{false};

    template <typename Call> void ToReply(Call call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (ThreadedReply *target = reply)
            QMetaObject::invokeMethod(
                target, [target, call]() { call(target); }, Qt::QueuedConnection);
    }
    template <typename Call> void ToRelay(Call call);
};

// Follows the real reply on the network thread: a child of it, so that it goes with it when
// the network thread's manager does.
class ThreadedReply::Relay : public QObject
{
public:
    Relay(QNetworkReply *real, std::shared_ptr<Link> link, BackgroundNetwork::GuiCall onGui)
        : QObject(real), m_real(real), m_link(std::move(link)), m_onGui(std::move(onGui))
    {
        // The reply's own bound: what it holds once this one stops reading.
        real->setReadBufferSize(NetworkConstants::ReplyReadBufferSize);
        connect(real, &QNetworkReply::metaDataChanged, this,
                [this] { m_link->ToReply([head = ReadHead()](ThreadedReply *reply) { reply->TakeHead(head); }); });
        connect(real, &QNetworkReply::readyRead, this, &Relay::Read);
        connect(real, &QNetworkReply::downloadProgress, this, [this](qint64, qint64 total) { m_total = total; });
        connect(real, &QNetworkReply::finished, this, [this] {
            m_finished = true;
            Read();
        });
        connect(real, &QNetworkReply::redirected, this, [this](const QUrl &url) {
            m_link->ToReply([url](ThreadedReply *reply) {
                if (!reply->m_done && !reply->m_releasing)
                    emit reply->redirected(url);
            });
        });
#ifndef QT_NO_SSL
        connect(real, &QNetworkReply::encrypted, this, [this] {
            m_link->ToReply([](ThreadedReply *reply) {
                if (!reply->m_done && !reply->m_releasing)
                    emit reply->encrypted();
            });
        });
        // Qt takes the answer to its errors within the signal: the GUI thread is asked at once.
        connect(real, &QNetworkReply::sslErrors, this, [this](const QList<QSslError> &errors) {
            bool ignore = false;
            QList<QSslError> ignoreList;
            m_onGui([&] {
                ThreadedReply *reply = nullptr;
                {
                    std::lock_guard<std::mutex> lock(m_link->mutex);
                    reply = m_link->reply;
                }
                // It cannot go meanwhile: it goes on this very thread.
                if (reply)
                    ignore = reply->AskSslErrors(errors, &ignoreList);
            });
            if (!ignore)
                return;
            if (ignoreList.isEmpty())
                m_real->ignoreSslErrors();
            else
                m_real->ignoreSslErrors(ignoreList);
        });
#endif
    }

    ~Relay() override
    {
        std::lock_guard<std::mutex> lock(m_link->mutex);
        if (m_link->relay == this)
            m_link->relay = nullptr;
    }

    // Takes up what the reply asked for before this one was there.
    void Begin()
    {
        bool drop = false, abort = false, release = false;
        {
            std::lock_guard<std::mutex> lock(m_link->mutex);
            drop = !m_link->reply;
            abort = m_link->abortAsked;
            release = m_link->releaseAsked;
            if (!drop && !abort)
                m_link->relay = this;
        }
        if (drop || abort)
            Drop();
        else if (release)
            Release();
    }

    // The reply is gone or aborted: so is the real one.
    void Drop()
    {
        if (m_gone)
            return;
        m_gone = true;
        QNetworkReply *real = m_real;
        real->disconnect(this);
        {
            std::lock_guard<std::mutex> lock(m_link->mutex);
            if (m_link->relay == this)
                m_link->relay = nullptr;
        }
        real->abort();
        real->deleteLater(); // this one with it
    }

    // The real reply goes to whoever the reply hands it to, with what it still holds.
    void Release()
    {
        if (m_gone)
            return;
        m_gone = true;
        QNetworkReply *real = m_real;
        real->disconnect(this);
        setParent(nullptr);
        bool taken = false;
        {
            std::lock_guard<std::mutex> lock(m_link->mutex);
            if (m_link->relay == this)
                m_link->relay = nullptr;
            if (ThreadedReply *target = m_link->reply) {
                taken = true;
                m_link->released = real;
                QMetaObject::invokeMethod(
                    target, [target, real]() { target->Released(real); }, Qt::QueuedConnection);
            }
        }
        if (!taken) {
            real->abort();
            real->deleteLater();
        }
        deleteLater();
    }

    // Moves what the real reply has to the reply, as far as its room goes; its end once all of
    // it has gone.
    void Read()
    {
        if (m_gone)
            return;
        for (;;) {
            const qint64 available = m_real->bytesAvailable();
            if (available <= 0)
                break;
            qint64 room = available;
            if (const qint64 cap = m_link->cap) {
                room = cap - m_link->queued;
                if (room <= 0) {
                    // Told before the last look, so that room made meanwhile is either seen
                    // here or brings a wake-up.
                    m_link->paused = true;
                    if (m_link->queued >= cap || !m_link->paused.exchange(false))
                        return;
                    continue;
                }
            }
            const QByteArray chunk = m_real->read(qMin(qMin(available, room), NetworkConstants::ThreadedChunkSize));
            if (chunk.isEmpty())
                break;
            m_link->queued += chunk.size();
            m_link->ToReply([chunk, total = m_total](ThreadedReply *reply) { reply->TakeData(chunk, total); });
        }
        if (!m_finished || m_ended)
            return;
        m_ended = true;
        End end;
        end.head = ReadHead();
        end.error = m_real->error();
        end.errorString = m_real->errorString();
        end.headersTimedOut = NetworkAccessManager::HeadersTimedOut(m_real);
        m_link->ToReply([end](ThreadedReply *reply) { reply->TakeEnd(end); });
    }

private:
    Head ReadHead() const
    {
        Head head;
        for (int code = QNetworkRequest::HttpStatusCodeAttribute; code < QNetworkRequest::User; ++code) {
            const auto attribute = QNetworkRequest::Attribute(code);
            const QVariant value = m_real->attribute(attribute);
            if (value.isValid())
                head.attributes.append(qMakePair(code, value));
        }
        // Qt has joined the values of each name already.
        head.headers = m_real->rawHeaderPairs();
        head.url = m_real->url();
#ifndef QT_NO_SSL
        head.ssl = m_real->sslConfiguration();
#endif
        return head;
    }

    QNetworkReply *const m_real;
    const std::shared_ptr<Link> m_link;
    const BackgroundNetwork::GuiCall m_onGui;
    qint64 m_total = -1;
    bool m_finished = false;
    bool m_ended = false;
    bool m_gone = false; // dropped or released: the real reply is no longer this one's
};

template <typename Call> void ThreadedReply::Link::ToRelay(Call call)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (Relay *target = relay)
        QMetaObject::invokeMethod(
            target, [target, call]() { call(target); }, Qt::QueuedConnection);
}

ThreadedReply::ThreadedReply(QNetworkAccessManager::Operation op, const QNetworkRequest &request,
                             BackgroundNetwork *background, QObject *parent)
    : QNetworkReply(parent), m_link(std::make_shared<Link>()), m_background(background)
{
    setRequest(request);
    setUrl(request.url());
    setOperation(op);
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    m_link->reply = this;

    // The engine's frame is of the GUI thread, and means nothing to the network thread.
    QNetworkRequest real = request;
    real.setOriginatingObject(nullptr);
    auto follow = [link = m_link, onGui = background->GuiRunner()](QNetworkReply *reply) {
        (new Relay(reply, link, onGui))->Begin();
    };
    if (op == QNetworkAccessManager::HeadOperation)
        background->Head(real, std::move(follow));
    else
        background->Get(real, std::move(follow));
}

ThreadedReply::~ThreadedReply()
{
    std::lock_guard<std::mutex> lock(m_link->mutex);
    m_link->reply = nullptr;
    if (Relay *relay = m_link->relay)
        QMetaObject::invokeMethod(
            relay, [relay]() { relay->Drop(); }, Qt::QueuedConnection);
    // Given up for a hand-over that never came to an end.
    if (QNetworkReply *real = m_link->released) {
        m_link->released = nullptr;
        if (m_background)
            QMetaObject::invokeMethod(
                real,
                [real]() {
                    real->abort();
                    real->deleteLater();
                },
                Qt::QueuedConnection);
    }
}

bool ThreadedReply::Suits(QNetworkAccessManager::Operation op, const QNetworkRequest &request,
                          const QIODevice *outgoingData)
{
    if (outgoingData || (op != QNetworkAccessManager::GetOperation && op != QNetworkAccessManager::HeadOperation))
        return false;
    const QString scheme = request.url().scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return false;
    if (request.attribute(QNetworkRequest::SynchronousRequestAttribute).toBool())
        return false;
    const QVariant policy = request.attribute(QNetworkRequest::RedirectPolicyAttribute);
    return !policy.isValid() || policy.toInt() != QNetworkRequest::UserVerifiedRedirectPolicy;
}

bool ThreadedReply::HandOver(Follow follow)
{
    if (m_releasing || m_aborted || !m_background)
        return false;
    std::lock_guard<std::mutex> lock(m_link->mutex);
    m_releasing = true;
    m_follow = std::move(follow);
    m_link->releaseAsked = true;
    if (Relay *relay = m_link->relay)
        QMetaObject::invokeMethod(
            relay, [relay]() { relay->Release(); }, Qt::QueuedConnection);
    return true;
}

void ThreadedReply::Released(QNetworkReply *real)
{
    {
        std::lock_guard<std::mutex> lock(m_link->mutex);
        m_link->released = nullptr;
    }
    // Everything the relay had posted before came first.
    QByteArray buffered;
    buffered.reserve(int(m_buffered));
    for (const QByteArray &chunk : m_chunks)
        buffered.append(chunk.constData() + (&chunk == &m_chunks.front() ? m_frontOffset : 0),
                        int(chunk.size() - (&chunk == &m_chunks.front() ? m_frontOffset : 0)));
    m_chunks.clear();
    m_frontOffset = 0;
    m_buffered = 0;
    Follow follow = std::move(m_follow);
    m_follow = nullptr;
    if (!m_background) {
        // The network thread is going, and its manager takes the reply with it.
        return;
    }
    // The network thread's manager, and with it the real reply, lasts while m_background does.
    QMetaObject::invokeMethod(
        real, [real, buffered, follow]() { follow(real, buffered); }, Qt::QueuedConnection);
}

void ThreadedReply::TakeHead(const Head &head)
{
    if (m_done || m_releasing)
        return;
    ApplyHead(head);
    emit metaDataChanged();
}

void ThreadedReply::ApplyHead(const Head &head)
{
    QList<int> codes;
    for (const auto &attribute : head.attributes) {
        setAttribute(QNetworkRequest::Attribute(attribute.first), attribute.second);
        codes.append(attribute.first);
    }
    for (const int code : qAsConst(m_attributeCodes)) {
        if (!codes.contains(code))
            setAttribute(QNetworkRequest::Attribute(code), QVariant());
    }
    m_attributeCodes = codes;
    setUrl(head.url);
#ifndef QT_NO_SSL
    m_ssl = head.ssl;
#endif
    // Each name once, as Qt joined them: the header parsers run once per answer, not once per
    // line. Names of an earlier head that this one lacks go.
    QList<QByteArray> names;
    names.reserve(head.headers.size());
    for (const auto &header : head.headers)
        names.append(header.first.toLower());
    if (names == m_headerNames && rawHeaderPairs() == head.headers)
        return;
    for (const QByteArray &name : qAsConst(m_headerNames)) {
        if (!names.contains(name))
            setRawHeader(name, QByteArray());
    }
    for (const auto &header : head.headers)
        setRawHeader(header.first, header.second);
    m_headerNames = names;
}

void ThreadedReply::TakeData(const QByteArray &chunk, qint64 total)
{
    if (m_done && !m_releasing)
        return; // aborted: nobody reads it
    m_chunks.push_back(chunk);
    m_buffered += chunk.size();
    m_delivered += chunk.size();
    if (total >= 0)
        m_total = total;
    if (m_releasing)
        return;
    emit readyRead();
    if (!m_done)
        emit downloadProgress(m_delivered, m_total);
}

void ThreadedReply::TakeEnd(const End &end)
{
    if (m_done)
        return;
    ApplyHead(end.head);
    if (end.headersTimedOut)
        setProperty(NetworkConstants::HeaderTimeoutProperty, true);
    if (m_releasing) {
        // Told to no one: the real reply says it to its new reader.
        if (end.error != NoError)
            setError(end.error, end.errorString);
        m_done = true;
        setFinished(true);
        return;
    }
    if (end.error != NoError) {
        // An aborted reply is closed, as Qt closes its own.
        if (end.error == OperationCanceledError)
            QNetworkReply::close();
        Fail(end.error, end.errorString);
    }
    if (m_total < 0)
        m_total = m_delivered;
    emit downloadProgress(m_delivered, m_total);
    Complete();
}

void ThreadedReply::Fail(QNetworkReply::NetworkError code, const QString &text)
{
    setError(code, text);
    emit errorOccurred(code);
}

void ThreadedReply::Complete()
{
    m_done = true;
    setFinished(true);
    emit readChannelFinished();
    emit finished();
}

void ThreadedReply::abort()
{
    // Finished already: as Qt's, nothing more to say, and what came can still be read.
    if (m_aborted || (m_done && !m_releasing))
        return;
    m_aborted = true;
    if (m_releasing) {
        // The real reply is its new reader's to stop.
        m_done = true;
        setFinished(true);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_link->mutex);
        m_link->abortAsked = true;
        if (Relay *relay = m_link->relay)
            QMetaObject::invokeMethod(
                relay, [relay]() { relay->Drop(); }, Qt::QueuedConnection);
    }
    QNetworkReply::close();
    // As Qt's own replies: the error and the end at once, within the call.
    Fail(OperationCanceledError,
         QCoreApplication::translate(NetworkConstants::CanceledTextContext, NetworkConstants::CanceledText));
    Complete();
}

void ThreadedReply::close()
{
    abort();
    QNetworkReply::close();
}

void ThreadedReply::setReadBufferSize(qint64 size)
{
    QNetworkReply::setReadBufferSize(size);
    const qint64 old = m_link->cap.exchange(qMax(qint64{0}, size));
    const bool grew = size <= 0 || (old > 0 && size > old);
    if (grew && m_link->paused.exchange(false))
        m_link->ToRelay([](Relay *relay) { relay->Read(); });
}

qint64 ThreadedReply::bytesAvailable() const
{
    return QNetworkReply::bytesAvailable() + m_buffered;
}

qint64 ThreadedReply::readData(char *data, qint64 maxSize)
{
    qint64 copied = 0;
    while (copied < maxSize && !m_chunks.empty()) {
        const QByteArray &front = m_chunks.front();
        const qint64 take = qMin(maxSize - copied, qint64(front.size()) - m_frontOffset);
        std::memcpy(data + copied, front.constData() + m_frontOffset, size_t(take));
        copied += take;
        m_frontOffset += take;
        if (m_frontOffset == front.size()) {
            m_chunks.pop_front();
            m_frontOffset = 0;
        }
    }
    m_buffered -= copied;
    if (copied > 0)
        Consumed(copied);
    if (copied == 0 && m_done)
        return -1; // the end of the body
    return copied;
}

void ThreadedReply::Consumed(qint64 bytes)
{
    const qint64 queued = m_link->queued -= bytes;
    const qint64 cap = m_link->cap;
    // Any room wakes the relay: a consumer may wait until its whole read buffer is there
    // before it reads, as Qt's own replies allow, and waiting for more room would hold both.
    if ((cap == 0 || queued < cap) && m_link->paused.exchange(false))
        m_link->ToRelay([](Relay *relay) { relay->Read(); });
}

#ifndef QT_NO_SSL
bool ThreadedReply::AskSslErrors(const QList<QSslError> &errors, QList<QSslError> *ignore)
{
    if (m_done || m_releasing)
        return false;
    emit sslErrors(errors);
    *ignore = m_ignoreAllSsl ? QList<QSslError>() : m_ignoreSsl;
    return m_ignoreAllSsl || !m_ignoreSsl.isEmpty();
}

void ThreadedReply::ignoreSslErrors()
{
    m_ignoreAllSsl = true;
    m_ignoreSsl.clear();
}

void ThreadedReply::ignoreSslErrorsImplementation(const QList<QSslError> &errors)
{
    if (!m_ignoreAllSsl)
        m_ignoreSsl = errors;
}

void ThreadedReply::sslConfigurationImplementation(QSslConfiguration &configuration) const
{
    configuration = m_ssl;
}
#endif

} // namespace Hivora
