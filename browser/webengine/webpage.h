#pragma once

#include <QHash>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>

#include "browser/desktoplauncher.h"
#include "browser/loadfailure.h"

class QAuthenticator;
class QNetworkAccessManager;
class QNetworkReply;
class QWebEngineProfile;

namespace Hivora
{

class RequestInterceptor;

// The page of the community window on WebEngine: the navigation policy, the local error page
// and the prompts. The engine makes its own requests; only downloads go through the shared
// network access manager (BrowserEngine).
class WebPage : public QWebEnginePage
{
    Q_OBJECT
public:
    // The profile is the window's (BrowserEngine), and outlives the page.
    explicit WebPage(QWebEngineProfile *profile, RequestInterceptor *interceptor, QObject *parent = nullptr);
    ~WebPage() override;

    // Puts the local error page into the main frame.
    void ShowErrorPage();
    // Puts the error page of a failed load of the last address into the main frame.
    void ShowLoadErrorPage(LoadFailure failure);

    // How long a main-frame load may wait for the site's first answer before it is stopped and
    // the local error page shown (BrowserConstants::LoadTimeout unless set).
    void SetLoadTimeout(int milliseconds);

    // The desktop browser gets only these schemes; anything else is dropped.
    static bool MayOpenOutside(const QUrl &url);

    // Loads an address in the main frame with the plug-in's user agent instead of the engine's.
    void LoadWithUserAgent(const QUrl &url);

    // A click or key of the user's in the view: the page may hand one more address to the
    // desktop browser.
    void UserActed();
    // Hands an address of this page to the desktop browser, within the page's allowance
    // (DesktopLauncher).
    DesktopLauncher::Result OpenOutside(const QUrl &url,
                                        DesktopLauncher::Source source = DesktopLauncher::Source::Navigation);

    // The address a load began at, through the redirects followed so far.
    QUrl FirstRequestUrl(const QUrl &url) const;

    // Whether a failed load waits to be told it was a download before the error page comes.
    bool IsErrorPagePending() const { return m_failedLoadTimer.isActive() || m_probe; }

    // The engine hands a load that is a download to the profile, and ends it as a failure.
    void TakeOverDownload();

    // Whether the focus is in a field of the page that is typed into (read-only ones too),
    // as the page last said (it tells of each focus change; the engine answers scripts later).
    bool IsEditing() const { return m_editing; }

    void triggerAction(WebAction action, bool checked = false) override;

signals:
    // Kept for the window, which repaints when the engine's loads end (WebKit's back-end
    // reports the shared manager's replies here).
    void NetworkReplyFinished();

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage *createWindow(WebWindowType type) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString &message, int lineNumber,
                                  const QString &sourceId) override;

private slots:
    void LoadStarted();
    void LoadFinished(bool ok);
    void LoadTimedOut();
    void AuthenticationRequired(const QUrl &url, QAuthenticator *auth);
    void ProxyAuthenticationRequired(const QUrl &url, QAuthenticator *auth, const QString &proxyHost);
    void PromptDeclined();
    void FailedLoadWaited();
    void ProbeFinished();

private:
    // Whether the current load's answer has committed (the site sent something to show).
    bool Committed() const;
    // The engine does not say why a load failed: the failed address is asked again, as the
    // engine would ask it, to tell the error page what to blame.
    void StartProbe(const QUrl &url);
    void StopProbe();

    RequestInterceptor *m_interceptor;
    DesktopLauncher m_desktop;
    QTimer m_loadTimer;
    // A failed load waits this long for the engine to say it became a download.
    QTimer m_failedLoadTimer;
    // The main frame's last navigation that was let through, the start of a redirect's chain.
    QUrl m_lastNavigation;
    // Until that navigation commits or its load ends, a redirect may be one of its hops.
    bool m_lastNavigationPending = false;
    // Each followed redirect's target, and the address its chain began at.
    QHash<QUrl, QUrl> m_redirectOrigins;
    // The probe of a failed load's address, once the wait for a download is over, and its own
    // manager (for the engine's proxy rules).
    QNetworkAccessManager *m_probeManager = nullptr;
    QPointer<QNetworkReply> m_probe;
    bool m_probeThroughProxy = false;
    // The address the error page stands for, which a reload tries again.
    QUrl m_errorPageFor;
    // Addresses of the current load that have been given the beta-site credentials.
    QSet<QUrl> m_betaCredentialsSent;
    // Addresses of the current load whose password prompt the user cancelled: the answer stays
    // no until the load ends.
    QSet<QUrl> m_promptsDeclined;
    bool m_proxyPromptDeclined = false;
    // A stop by the user (or the time-out, which shows the error page itself) ends the load
    // as a failure that is not the site's.
    bool m_stopped = false;
    bool m_showingErrorPage = false;
    bool m_proxyCredentialsSent = false;
    bool m_editing = false;
    // The history's size and current entry when the load started.
    QPair<int, int> m_historyAtStart{0, 0};
};

} // namespace Hivora
