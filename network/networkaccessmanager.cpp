#include "networkaccessmanager.h"

#include "authenticationdialog.h"
#include "backgroundnetwork.h"
#include "constants.h"
#include "networkcookiejar.h"
#include "threadedreply.h"

#include "core/community.h"
#include "core/environment.h"

#include <QApplication>
#include <QAuthenticator>
#include <QDeadlineTimer>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <atomic>

namespace Hivora
{

namespace
{
NetworkAccessManager *s_instance = nullptr;
std::atomic<NetworkAccessManager::EngineRequestTest> s_engineRequestTest{nullptr};

// Prompts open now, and when the last one closed (monotonic milliseconds): a request of the
// network thread cannot notice a prompt while it is open, since its thread waits for it.
std::atomic<int> s_promptsOpen{0};
std::atomic<qint64> s_lastPromptClosed{0};

class PromptCount
{
public:
    PromptCount() { ++s_promptsOpen; }
    ~PromptCount()
    {
        s_lastPromptClosed = QDeadlineTimer::current().deadline();
        --s_promptsOpen;
    }
    PromptCount(const PromptCount &) = delete;
    PromptCount &operator=(const PromptCount &) = delete;
};

// Whether a prompt holds requests back, or did so within the last `window` milliseconds.
bool PromptHeldRequests(int window)
{
    if (s_promptsOpen > 0)
        return true;
    const qint64 closed = s_lastPromptClosed;
    if (closed != 0 && QDeadlineTimer::current().deadline() - closed < window)
        return true;
    return QThread::currentThread() == qApp->thread() && QApplication::activeModalWidget();
}

// Shows the prompt over the community window (the host's, or a top-level window when there
// is none) and
// fills the authenticator when the user accepts. The prompt runs a nested event loop in
// which its parent window may be closed and deleted, taking the prompt with it: it is
// held by a guarded pointer, and such an end counts as a cancel.
bool Ask(const QString &introText, QAuthenticator *auth)
{
    const PromptCount counted;
    const Environment *environment = Environment::Current();
    QPointer<AuthenticationDialog> dialog =
        new AuthenticationDialog(environment ? environment->DialogParent() : nullptr);
    dialog->setWindowFlags(Qt::Sheet);
    dialog->SetIntroText(introText);
    const int result = dialog->exec();
    if (!dialog)
        return false;
    const bool accepted = result == QDialog::Accepted;
    if (accepted) {
        auth->setUser(dialog->UserName());
        auth->setPassword(dialog->Password());
    }
    delete dialog;
    return accepted;
}

QString SiteKey(const QUrl &url, const QString &realm)
{
    return url.scheme().toLower() + QLatin1String("://") + url.host().toLower() + QLatin1Char(':') +
           QString::number(
               url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80)) +
           QLatin1Char('\n') + realm;
}

QString ProxyKey(const QNetworkProxy &proxy, const QString &realm)
{
    return QLatin1String("proxy ") + proxy.hostName().toLower() + QLatin1Char(':') + QString::number(proxy.port()) +
           QLatin1Char('\n') + realm;
}

// Whether the headers are those of a redirect the manager follows by itself.
bool FollowsRedirect(const QNetworkReply *reply)
{
    switch (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()) {
    case 301:
    case 302:
    case 303:
    case 305:
    case 307:
    case 308:
        break;
    default:
        return false;
    }
    if (!reply->hasRawHeader("Location"))
        return false;
    const QVariant policy = reply->request().attribute(QNetworkRequest::RedirectPolicyAttribute);
    if (policy.isValid())
        return policy.toInt() != QNetworkRequest::ManualRedirectPolicy;
    return reply->manager() && reply->manager()->redirectPolicy() != QNetworkRequest::ManualRedirectPolicy;
}

// Qt reads a response's headers without bound, a byte at a time: a site whose header never
// ends would grow the reply for ever. This timer, a child of the reply, aborts it when its
// headers are not complete in time.
class HeaderWatch : public QTimer
{
public:
    HeaderWatch(QNetworkReply *reply, int milliseconds) : QTimer(reply)
    {
        setSingleShot(true);
        setInterval(milliseconds);
        connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
            // A redirect Qt follows is not the answer; under load Qt may report its headers
            // again after the hop has begun, which must not stop the next hop's clock.
            if (FollowsRedirect(reply))
                return;
            m_headersIn = true;
            stop();
        });
        connect(reply, &QNetworkReply::finished, this, &QTimer::stop);
        // Each hop of a followed redirect is a request of its own; Qt reports the hop's
        // headers before it.
        connect(reply, &QNetworkReply::redirected, this, [this] {
            m_headersIn = false;
            start();
        });
        // The site answers once the whole body is in: a large upload must not run out of
        // time while it is sent, and its sender watches its pace. Qt reports the end of the
        // body (or an empty one) with bytesSent == bytesTotal.
        connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64 total) {
            if (m_headersIn)
                return;
            if (total > 0 && sent < total)
                stop();
            else
                start();
        });
        connect(this, &QTimer::timeout, reply, [this, reply] {
            // A password prompt holds the request back while the user types.
            if (PromptHeldRequests(interval())) {
                start();
                return;
            }
            reply->setProperty(NetworkConstants::HeaderTimeoutProperty, true);
            reply->abort();
        });
        start();
    }

private:
    bool m_headersIn = false;
};
QNetworkProxy ProxyOfPreferences()
{
    const Environment *environment = Environment::Current();
    const ProxySettings settings = environment ? environment->Proxy() : ProxySettings();
    QNetworkProxy proxy;
    switch (settings.type) {
    case ProxyType::Off:
        return proxy;
    case ProxyType::Socks5:
        proxy.setType(QNetworkProxy::Socks5Proxy);
        break;
    case ProxyType::Http:
        proxy.setType(QNetworkProxy::HttpProxy);
        break;
    }
    proxy.setHostName(settings.host.isEmpty() ? QLatin1String(NetworkConstants::DefaultProxyHost) : settings.host);
    proxy.setPort(settings.port == 0 ? NetworkConstants::DefaultProxyPort : quint16(settings.port));
    if (settings.requiresAuthentication) {
        proxy.setUser(settings.userName);
        proxy.setPassword(settings.password);
    }
    return proxy;
}

} // namespace

NetworkAccessManager::NetworkAccessManager(QObject *parent)
    : QNetworkAccessManager(parent), m_headerTimeout(NetworkConstants::HeaderTimeout),
      m_credentials(std::make_shared<Credentials>())
{
    connect(this, &QNetworkAccessManager::authenticationRequired, this, &NetworkAccessManager::AuthenticationRequired);
    connect(this, &QNetworkAccessManager::proxyAuthenticationRequired, this,
            &NetworkAccessManager::ProxyAuthenticationRequired);
    ApplyProxySettings();
    KeepQt5Protocol(this);
}

NetworkAccessManager::NetworkAccessManager(const QNetworkProxy &proxy)
    : QNetworkAccessManager(nullptr), m_headerTimeout(NetworkConstants::HeaderTimeout), m_engineLoadsThreaded(false),
      m_credentials(std::make_shared<Credentials>())
{
    setProxy(proxy);
    KeepQt5Protocol(this);
}

void NetworkAccessManager::KeepQt5Protocol(QNetworkAccessManager *manager)
{
    // Qt 6 follows redirects unless told otherwise; the plug-in's requests were made for
    // Qt 5's default, and the few that follow (a download, an update check) ask for it.
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

QNetworkRequest NetworkAccessManager::Http1Request(QNetworkRequest request)
{
    // Qt 6 offers HTTP/2 to a TLS server by default, Qt 5 does not. The site's answers, the
    // blocking request and the uploads (a body of known length, the header time-out, an
    // aborted upload ending its connection) are made and tested for HTTP/1.1.
    if (!request.attribute(QNetworkRequest::Http2AllowedAttribute).isValid())
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    return request;
}

BackgroundNetwork *NetworkAccessManager::Background()
{
    if (!m_background)
        m_background = new BackgroundNetwork(this);
    return m_background;
}

QNetworkReply *NetworkAccessManager::createRequest(Operation op, const QNetworkRequest &request,
                                                   QIODevice *outgoingData)
{
    const EngineRequestTest engineRequest = s_engineRequestTest;
    const bool fromEngine = engineRequest && engineRequest(request);
    // A reply buffers without bound by default. The web engine reads its replies as they
    // arrive, but one it cannot display is handed to the download manager only after its
    // policy check, and until then a large download piles up in memory at network speed.
    if (fromEngine && m_engineLoadsThreaded && ThreadedReply::Suits(op, request, outgoingData)) {
        auto *reply = new ThreadedReply(op, ThreadedRequest(request), Background(), this);
        reply->setReadBufferSize(NetworkConstants::ReplyReadBufferSize);
        return reply;
    }
    QNetworkReply *reply = QNetworkAccessManager::createRequest(op, Http1Request(request), outgoingData);
    if (fromEngine)
        reply->setReadBufferSize(NetworkConstants::ReplyReadBufferSize);
    if (!reply->isFinished())
        new HeaderWatch(reply, m_headerTimeout);
    return reply;
}

QNetworkRequest NetworkAccessManager::ThreadedRequest(QNetworkRequest request) const
{
    request = Http1Request(request);
    // The cookies are added here, as Qt would add them, from the jar of this thread: the
    // network thread would have to wait for the same answer. Those the answer sets are stored
    // by the network thread's reply, through its jar.
    const auto load = static_cast<QNetworkRequest::LoadControl>(
        request.attribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Automatic).toInt());
    if (load == QNetworkRequest::Automatic) {
        if (QNetworkCookieJar *jar = cookieJar()) {
            const QList<QNetworkCookie> cookies = jar->cookiesForUrl(request.url());
            if (!cookies.isEmpty())
                request.setHeader(QNetworkRequest::CookieHeader, QVariant::fromValue(cookies));
        }
        request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    }
    return request;
}

void NetworkAccessManager::SetHeaderTimeout(int milliseconds)
{
    m_headerTimeout = milliseconds;
    if (m_background)
        m_background->SetHeaderTimeout(milliseconds);
}

void NetworkAccessManager::SetEngineRequestTest(EngineRequestTest test)
{
    s_engineRequestTest = test;
}

bool NetworkAccessManager::HeadersTimedOut(const QNetworkReply *reply)
{
    return reply && reply->property(NetworkConstants::HeaderTimeoutProperty).toBool();
}

NetworkAccessManager::~NetworkAccessManager()
{
    // Before the jar it asks.
    delete m_background;
    m_background = nullptr;
    if (s_instance == this)
        s_instance = nullptr;
}

NetworkAccessManager *NetworkAccessManager::Instance()
{
    if (!s_instance) {
        s_instance = new NetworkAccessManager;
        s_instance->setCookieJar(new NetworkCookieJar);
    }
    return s_instance;
}

void NetworkAccessManager::DestroyInstance()
{
    delete s_instance;
    s_instance = nullptr;
}

void NetworkAccessManager::ApplyProxySettings()
{
    const QNetworkProxy proxy = ProxyOfPreferences();
    setProxy(proxy);
    if (m_background)
        m_background->SetProxy(proxy);
    emit ProxyApplied(proxy);
}

void NetworkAccessManager::AuthenticationRequired(QNetworkReply *reply, QAuthenticator *auth)
{
    if (!AnswerSiteWithoutPrompt(*m_credentials, reply, auth))
        AskForSite(*m_credentials, reply->url(), auth);
}

void NetworkAccessManager::ProxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *auth)
{
    if (!AnswerProxyWithoutPrompt(*m_credentials, proxy, auth, &m_proxiesAnswered))
        AskForProxy(*m_credentials, proxy, auth);
}

bool NetworkAccessManager::AnswerSiteWithoutPrompt(Credentials &credentials, QNetworkReply *reply, QAuthenticator *auth)
{
    const QUrl url = reply->url();
    bool betaSent = reply->property(NetworkConstants::BetaCredentialsSentProperty).toBool();
    if (AnswerWithBetaCredentials(url, auth, &betaSent)) {
        reply->setProperty(NetworkConstants::BetaCredentialsSentProperty, true);
        return true;
    }
    if (reply->property(NetworkConstants::TypedCredentialsTriedProperty).toBool())
        return false;
    reply->setProperty(NetworkConstants::TypedCredentialsTriedProperty, true);
    return credentials.Fill(SiteKey(url, auth->realm()), auth);
}

bool NetworkAccessManager::AskForSite(Credentials &credentials, const QUrl &url, QAuthenticator *auth)
{
    // The address is shown without a password it may carry.
    const QString address = url.toString(QUrl::RemovePassword).toHtmlEscaped();
    // One pass for both markers, so that a "%1" inside the address stays as it is.
    if (!Ask(tr("<qt>Enter username and password for \"%1\" at %2</qt>").arg(address, address), auth))
        return false;
    credentials.Remember(SiteKey(url, auth->realm()), auth);
    return true;
}

bool NetworkAccessManager::AnswerProxyWithoutPrompt(Credentials &credentials, const QNetworkProxy &proxy,
                                                    QAuthenticator *auth, QSet<QString> *answered)
{
    const QString key = ProxyKey(proxy, auth->realm());
    if (answered->contains(key))
        return false;
    answered->insert(key);
    return credentials.Fill(key, auth);
}

void NetworkAccessManager::AskForProxy(Credentials &credentials, const QNetworkProxy &proxy, QAuthenticator *auth)
{
    if (Ask(tr("<qt>Connect to proxy \"%1\" using:</qt>").arg(proxy.hostName().toHtmlEscaped()), auth))
        credentials.Remember(ProxyKey(proxy, auth->realm()), auth);
}

bool NetworkAccessManager::AnswerWithBetaCredentials(const QUrl &url, QAuthenticator *auth, bool *betaCredentialsSent)
{
    // The community site gets the beta-site credentials once per request; a second
    // challenge of the same request means the site refused them, and the user is asked.
    const QString betaUser = Community::BetaSiteUserName();
    if (url.host().compare(Community::Host(), Qt::CaseInsensitive) != 0 || betaUser.isEmpty() || *betaCredentialsSent)
        return false;
    *betaCredentialsSent = true;
    auth->setUser(betaUser);
    auth->setPassword(Community::BetaSitePassword());
    return true;
}

bool NetworkAccessManager::AnswerAuthentication(const QUrl &url, QAuthenticator *auth, bool *betaCredentialsSent)
{
    if (AnswerWithBetaCredentials(url, auth, betaCredentialsSent))
        return true;
    // What the user types is remembered with the shared manager's, when there is one.
    Credentials scratch;
    return AskForSite(s_instance ? *s_instance->m_credentials : scratch, url, auth);
}

bool NetworkAccessManager::AnswerProxyAuthentication(const QString &proxyHost, QAuthenticator *auth)
{
    return Ask(tr("<qt>Connect to proxy \"%1\" using:</qt>").arg(proxyHost.toHtmlEscaped()), auth);
}

bool NetworkAccessManager::Credentials::Fill(const QString &key, QAuthenticator *auth)
{
    const QMutexLocker lock(&mutex);
    const auto found = typed.constFind(key);
    if (found == typed.constEnd())
        return false;
    auth->setUser(found->first);
    auth->setPassword(found->second);
    return true;
}

void NetworkAccessManager::Credentials::Remember(const QString &key, const QAuthenticator *auth)
{
    // Qt sends no empty user name: nothing to remember.
    if (auth->user().isEmpty())
        return;
    const QMutexLocker lock(&mutex);
    typed.insert(key, qMakePair(auth->user(), auth->password()));
}

} // namespace Hivora
