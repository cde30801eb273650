#include "backgroundnetwork.h"

#include "networkaccessmanager.h"

#include <QAuthenticator>
#include <QCoreApplication>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace Hivora
{

// The network thread's jar: every question goes to the shared manager's jar on the GUI
// thread, so that what the page and the uploads see is one store under one set of rules.
class CookieJarBridge : public QNetworkCookieJar
{
public:
    CookieJarBridge(BackgroundNetwork *network, NetworkAccessManager *shared) : m_network(network), m_shared(shared) {}

    QList<QNetworkCookie> cookiesForUrl(const QUrl &url) const override
    {
        QList<QNetworkCookie> cookies;
        m_network->RunOnGuiThread([&] {
            if (QNetworkCookieJar *jar = m_shared->cookieJar())
                cookies = jar->cookiesForUrl(url);
        });
        return cookies;
    }

    bool setCookiesFromUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url) override
    {
        bool stored = false;
        m_network->RunOnGuiThread([&] {
            if (QNetworkCookieJar *jar = m_shared->cookieJar())
                stored = jar->setCookiesFromUrl(cookieList, url);
        });
        return stored;
    }

private:
    BackgroundNetwork *m_network;
    NetworkAccessManager *m_shared;
};

BackgroundNetwork::BackgroundNetwork(NetworkAccessManager *shared) : QObject(shared), m_shared(shared)
{
    m_thread.setObjectName(QStringLiteral("Hivora network"));
    m_thread.start();
    const QNetworkProxy proxy = shared->proxy();
    const int headerTimeout = shared->HeaderTimeout();
    // Made in its thread, so that everything it creates lives there from the start; the
    // network thread has nothing else to do yet, so the wait is short.
    auto *anchor = new QObject;
    anchor->moveToThread(&m_thread);
    QMetaObject::invokeMethod(
        anchor,
        [this, anchor, proxy, headerTimeout] {
            delete anchor;
            m_manager = new NetworkAccessManager(proxy);
            m_manager->SetHeaderTimeout(headerTimeout);
            m_manager->setCookieJar(new CookieJarBridge(this, m_shared));
            // The prompts and the beta-site credentials are the shared manager's, shown over
            // the host's windows.
            connect(m_manager, &QNetworkAccessManager::authenticationRequired, m_manager,
                    [this](QNetworkReply *reply, QAuthenticator *auth) {
                        RunOnGuiThread([&] { m_shared->AuthenticationRequired(reply, auth); });
                    });
            connect(m_manager, &QNetworkAccessManager::proxyAuthenticationRequired, m_manager,
                    [this](const QNetworkProxy &challenger, QAuthenticator *auth) {
                        RunOnGuiThread([&] { m_shared->ProxyAuthenticationRequired(challenger, auth); });
                    });
        },
        Qt::BlockingQueuedConnection);
}

BackgroundNetwork::~BackgroundNetwork()
{
    m_closing = true;
    QMetaObject::invokeMethod(
        m_manager,
        [manager = m_manager] {
            // Its replies, their bodies and what they keep go with it, on their own thread.
            delete manager;
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    // A cookie question or a prompt the network thread is waiting on would hold it for
    // ever: answered here, empty.
    while (!m_thread.wait(10))
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    m_manager = nullptr;
}

void BackgroundNetwork::Post(const QNetworkRequest &request, QIODevice *body, QObject *keep,
                             std::function<void(QNetworkReply *)> follow)
{
    if (body)
        body->moveToThread(&m_thread);
    if (keep)
        keep->moveToThread(&m_thread);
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

void BackgroundNetwork::RunOnGuiThread(const std::function<void()> &call)
{
    if (m_closing)
        return;
    // A blocking call into its own thread would never be served.
    if (QThread::currentThread() == thread()) {
        call();
        return;
    }
    QMetaObject::invokeMethod(
        this,
        [this, &call] {
            if (!m_closing)
                call();
        },
        Qt::BlockingQueuedConnection);
}

} // namespace Hivora
