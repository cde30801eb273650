#include "backgroundnetwork.h"

#include "networkaccessmanager.h"

#include <QAuthenticator>
#include <QCoreApplication>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>
#include <QThread>

#include <atomic>

namespace Hivora
{

// What the network thread's objects share with the GUI thread. It outlives the
// BackgroundNetwork for as long as the network thread holds it, so that a thread left to end
// on its own finds it.
struct BackgroundNetwork::State {
    std::atomic<bool> closing{false};
    // Calls of the network thread running on the GUI thread now (a prompt may be open).
    std::atomic<int> callsOnGui{0};
    // Of the GUI thread; it goes only after the network thread has ended.
    QObject *relay = nullptr;
    // Used on the GUI thread only, and only while not closing.
    NetworkAccessManager *shared = nullptr;
    std::shared_ptr<NetworkAccessManager::Credentials> credentials;

    // From the network thread: runs `call` on the GUI thread and waits for it; nothing once
    // the BackgroundNetwork is going.
    void RunOnGuiThread(const std::function<void()> &call)
    {
        if (closing)
            return;
        // A blocking call into its own thread would never be served.
        if (QThread::currentThread() == relay->thread()) {
            call();
            return;
        }
        QMetaObject::invokeMethod(
            relay,
            [this, &call] {
                if (closing)
                    return;
                ++callsOnGui;
                call();
                --callsOnGui;
            },
            Qt::BlockingQueuedConnection);
    }
};

// The network thread's jar: every question goes to the shared manager's jar on the GUI
// thread, so that what the page and the uploads see is one store under one set of rules.
class CookieJarBridge : public QNetworkCookieJar
{
public:
    explicit CookieJarBridge(std::shared_ptr<BackgroundNetwork::State> state) : m_state(std::move(state)) {}

    QList<QNetworkCookie> cookiesForUrl(const QUrl &url) const override
    {
        QList<QNetworkCookie> cookies;
        m_state->RunOnGuiThread([&] {
            if (QNetworkCookieJar *jar = m_state->shared->cookieJar())
                cookies = jar->cookiesForUrl(url);
        });
        return cookies;
    }

    bool setCookiesFromUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url) override
    {
        bool stored = false;
        m_state->RunOnGuiThread([&] {
            if (QNetworkCookieJar *jar = m_state->shared->cookieJar())
                stored = jar->setCookiesFromUrl(cookieList, url);
        });
        return stored;
    }

private:
    const std::shared_ptr<BackgroundNetwork::State> m_state;
};

BackgroundNetwork::BackgroundNetwork(NetworkAccessManager *shared)
    : QObject(shared), m_state(std::make_shared<State>()), m_thread(new QThread)
{
    m_state->relay = new QObject;
    m_state->shared = shared;
    m_state->credentials = shared->m_credentials;
    m_thread->setObjectName(QStringLiteral("Hivora network"));
    m_thread->start();
    const QNetworkProxy proxy = shared->proxy();
    const int headerTimeout = shared->HeaderTimeout();
    // Made in its thread, so that everything it creates lives there from the start; the
    // network thread has nothing else to do yet, so the wait is short.
    auto *anchor = new QObject;
    anchor->moveToThread(m_thread);
    QMetaObject::invokeMethod(
        anchor,
        [this, anchor, proxy, headerTimeout, state = m_state] {
            delete anchor;
            m_manager = new NetworkAccessManager(proxy);
            m_manager->SetHeaderTimeout(headerTimeout);
            m_manager->setCookieJar(new CookieJarBridge(state));
            // The beta-site credentials, and what the user typed through either manager, are
            // answered here, on the reply's own thread; a prompt is the shared manager's,
            // shown on the GUI thread over the host's windows.
            connect(m_manager, &QNetworkAccessManager::authenticationRequired, m_manager,
                    [state](QNetworkReply *reply, QAuthenticator *auth) {
                        if (NetworkAccessManager::AnswerSiteWithoutPrompt(*state->credentials, reply, auth))
                            return;
                        const QUrl url = reply->url();
                        state->RunOnGuiThread(
                            [&] { NetworkAccessManager::AskForSite(*state->credentials, url, auth); });
                    });
            auto proxiesAnswered = std::make_shared<QSet<QString>>();
            connect(m_manager, &QNetworkAccessManager::proxyAuthenticationRequired, m_manager,
                    [state, proxiesAnswered](const QNetworkProxy &challenger, QAuthenticator *auth) {
                        if (NetworkAccessManager::AnswerProxyWithoutPrompt(*state->credentials, challenger, auth,
                                                                           proxiesAnswered.get()))
                            return;
                        state->RunOnGuiThread(
                            [&] { NetworkAccessManager::AskForProxy(*state->credentials, challenger, auth); });
                    });
        },
        Qt::BlockingQueuedConnection);
}

BackgroundNetwork::~BackgroundNetwork()
{
    m_state->closing = true;
    QMetaObject::invokeMethod(
        m_manager,
        [manager = m_manager] {
            // Its replies, their bodies and what they keep go with it, on their own thread.
            delete manager;
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    m_manager = nullptr;
    if (m_state->callsOnGui > 0) {
        // A prompt of the network thread is open beneath this call, and that thread waits
        // for it: waiting here would never end.
        connect(m_thread, &QThread::finished, m_state->relay, &QObject::deleteLater);
        connect(m_thread, &QThread::finished, m_thread, &QObject::deleteLater);
        return;
    }
    // A cookie question the network thread is waiting on would hold it for ever: answered
    // here, empty.
    while (!m_thread->wait(10))
        QCoreApplication::sendPostedEvents(m_state->relay, QEvent::MetaCall);
    delete m_thread;
    delete m_state->relay;
    m_state->relay = nullptr;
}

void BackgroundNetwork::Post(const QNetworkRequest &request, QIODevice *body, QObject *keep,
                             std::function<void(QNetworkReply *)> follow)
{
    if (body)
        body->moveToThread(m_thread);
    if (keep)
        keep->moveToThread(m_thread);
    QMetaObject::invokeMethod(
        m_manager,
        [manager = m_manager, request, body, keep, follow = std::move(follow)] {
            QNetworkReply *reply = manager->post(request, body);
            if (body)
                body->setParent(reply);
            if (keep)
                keep->setParent(reply);
            follow(reply);
        },
        Qt::QueuedConnection);
}

void BackgroundNetwork::Get(const QNetworkRequest &request, std::function<void(QNetworkReply *)> follow)
{
    QMetaObject::invokeMethod(
        m_manager, [manager = m_manager, request, follow = std::move(follow)] { follow(manager->get(request)); },
        Qt::QueuedConnection);
}

void BackgroundNetwork::Head(const QNetworkRequest &request, std::function<void(QNetworkReply *)> follow)
{
    QMetaObject::invokeMethod(
        m_manager, [manager = m_manager, request, follow = std::move(follow)] { follow(manager->head(request)); },
        Qt::QueuedConnection);
}

BackgroundNetwork::GuiCall BackgroundNetwork::GuiRunner() const
{
    return [state = m_state](const std::function<void()> &call) { state->RunOnGuiThread(call); };
}

void BackgroundNetwork::SetProxy(const QNetworkProxy &proxy)
{
    QMetaObject::invokeMethod(
        m_manager, [manager = m_manager, proxy] { manager->setProxy(proxy); }, Qt::QueuedConnection);
}

void BackgroundNetwork::SetHeaderTimeout(int milliseconds)
{
    QMetaObject::invokeMethod(
        m_manager, [manager = m_manager, milliseconds] { manager->SetHeaderTimeout(milliseconds); },
        Qt::QueuedConnection);
}

void BackgroundNetwork::Abort(QNetworkReply *reply)
{
    if (!reply)
        return;
    if (reply->thread() == QThread::currentThread())
        reply->abort();
    else
        QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
}

} // namespace Hivora
