#pragma once

#include <QHash>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPair>
#include <QSet>

#include <memory>

class QAuthenticator;
class QNetworkProxy;
class QNetworkReply;

namespace Hivora
{

class BackgroundNetwork;

// The one network access manager every request of the plug-in goes through: it carries
// the proxy of the preferences, the persistent cookie jar, answers site and proxy
// authentication challenges, and ends every reply whose headers do not complete in time.
class NetworkAccessManager : public QNetworkAccessManager
{
    Q_OBJECT
public:
    explicit NetworkAccessManager(QObject *parent = nullptr);
    ~NetworkAccessManager() override;

    // The shared manager, created on first use (the plug-in object's initialisation) without
    // a parent, and with a new cookie jar.
    static NetworkAccessManager *Instance();
    // Deletes the shared manager when it exists (its owner, the plug-in object, at shutdown).
    static void DestroyInstance();

    // Installs the proxy of the preferences, here and in the background manager.
    void ApplyProxySettings();

    // This manager's twin in a thread of its own, for request bodies that must keep moving
    // while the host keeps the GUI thread busy; made on first use, gone with this manager.
    BackgroundNetwork *Background();

    // How long a reply may wait for the end of its headers, whatever bytes keep coming,
    // before it is aborted: counted from the request, or from the end of its body for one
    // with a body (the site answers only once it has all of it; the time does not run while
    // the body is on its way), and held while a modal prompt is open. For the replies made
    // from then on; NetworkConstants::HeaderTimeout unless set.
    void SetHeaderTimeout(int milliseconds);
    int HeaderTimeout() const { return m_headerTimeout; }
    // Whether the reply was aborted for its headers' time-out; its error is then
    // OperationCanceledError, as for any abort.
    static bool HeadersTimedOut(const QNetworkReply *reply);

    // Whether a request is one of the web engine's own loads, whose reply then gets a bounded
    // read buffer. Only the browser layer knows its engine, so it sets the test; none by default.
    using EngineRequestTest = bool (*)(const QNetworkRequest &request);
    static void SetEngineRequestTest(EngineRequestTest test);
    // Whether the engine's plain loads (GET and HEAD without a body) are made on the network
    // thread, behind a ThreadedReply; on by default, off for the network thread's own manager.
    void SetEngineLoadsThreaded(bool threaded) { m_engineLoadsThreaded = threaded; }

    // The answers to a challenge, for a web engine that makes its own requests: the community
    // site gets the beta-site credentials once (while *betaCredentialsSent is false), anyone
    // else the user's prompt; a proxy always the prompt. False when the user cancelled: left
    // empty, the request is refused.
    static bool AnswerAuthentication(const QUrl &url, QAuthenticator *auth, bool *betaCredentialsSent);
    static bool AnswerProxyAuthentication(const QString &proxyHost, QAuthenticator *auth);

    // Qt 5's protocol choices on either major: redirects followed only where a request asks,
    // HTTP/1.1 unless a request allows HTTP/2.
    static void KeepQt5Protocol(QNetworkAccessManager *manager);
    static QNetworkRequest Http1Request(QNetworkRequest request);

signals:
    // The proxy of the preferences has been installed (a web engine that makes its own
    // requests follows it).
    void ProxyApplied(const QNetworkProxy &proxy);

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;

private slots:
    // The prompts; the background manager's challenges come here too, on the GUI thread.
    void AuthenticationRequired(QNetworkReply *reply, QAuthenticator *auth);
    void ProxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *auth);

private:
    friend class BackgroundNetwork;

    // What the user typed into the prompts, by site and realm or by proxy and realm, for the
    // other manager of the pair: Qt keeps a manager's own answers, not its twin's. Shared
    // with the background manager; thread-safe.
    struct Credentials {
        QMutex mutex;
        QHash<QString, QPair<QString, QString>> typed;

        bool Fill(const QString &key, QAuthenticator *auth);
        void Remember(const QString &key, const QAuthenticator *auth);
    };

    // The background manager: the given proxy, no prompts of its own, no preferences read.
    explicit NetworkAccessManager(const QNetworkProxy &proxy);
    // An engine's request as the network thread sends it for a ThreadedReply.
    QNetworkRequest ThreadedRequest(QNetworkRequest request) const;

    // The parts of an answer to a challenge. On the reply's thread: the beta-site
    // credentials for the community site, then what the user typed for the realm (each once
    // a request: a second challenge means they were refused). On the GUI thread: the
    // prompt, whose accepted answer is remembered. A proxy's typed answer is tried once for
    // each manager (`answered`).
    static bool AnswerWithBetaCredentials(const QUrl &url, QAuthenticator *auth, bool *betaCredentialsSent);
    static bool AnswerSiteWithoutPrompt(Credentials &credentials, QNetworkReply *reply, QAuthenticator *auth);
    static bool AskForSite(Credentials &credentials, const QUrl &url, QAuthenticator *auth);
    static bool AnswerProxyWithoutPrompt(Credentials &credentials, const QNetworkProxy &proxy, QAuthenticator *auth,
                                         QSet<QString> *answered);
    static void AskForProxy(Credentials &credentials, const QNetworkProxy &proxy, QAuthenticator *auth);

    int m_headerTimeout;
    bool m_engineLoadsThreaded = true;
    BackgroundNetwork *m_background = nullptr;
    const std::shared_ptr<Credentials> m_credentials;
    QSet<QString> m_proxiesAnswered;
};

} // namespace Hivora
