#include "browser/webengine/webpage.h"

#include "browser/constants.h"
#include "browser/loadfailure.h"
#include "browser/localpages.h"
#include "browser/navigation.h"
#include "browser/webengine/requestinterceptor.h"

#include "core/community.h"
#include "core/status.h"
#include "network/networkaccessmanager.h"
#include "transfer/downloadtransfer.h"

#include <QApplication>
#include <QAuthenticator>
#include <QDesktopServices>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QWebEngineHistory>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

namespace Hivora
{

namespace
{

// Tells the page's console where the focus is, from the frame that has it: whether in a field
// that takes typing (the input types that are clicked or picked rather than typed into do not).
// The console is the one way a page speaks to the view without a channel of its own.
const char EditingPrefix[] = "hivora-editing:";
const char EditingScript[] = R"(
(function () {
    var notTyped = ['button', 'checkbox', 'color', 'file', 'hidden', 'image', 'radio', 'range',
                    'reset', 'submit'];
    function editing() {
        if (document.designMode === 'on')
            return true;
        var element = document.activeElement;
        if (!element)
            return false;
        var tag = element.localName.toLowerCase();
        if (tag === 'textarea')
            return true;
        if (tag === 'input')
            return notTyped.indexOf((element.getAttribute('type') || '').trim().toLowerCase()) < 0;
        return element.isContentEditable === true;
    }
    function report() {
        var element = document.activeElement;
        // A frame inside has the focus, and tells of it itself.
        if (!document.hasFocus() || (element && (element.localName === 'iframe' || element.localName === 'frame')))
            return;
        console.debug('hivora-editing:' + (editing() ? '1' : '0'));
    }
    document.addEventListener('focusin', report, true);
    document.addEventListener('focusout', function () { setTimeout(report, 0); }, true);
})();
)";

// What a page asks to open in a new window: its first address goes to the desktop browser,
// and the page goes with it.
class OutsidePage : public QWebEnginePage
{
public:
    OutsidePage(QWebEngineProfile *profile, QObject *parent) : QWebEnginePage(profile, parent) {}

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool isMainFrame) override
    {
        if (isMainFrame) {
            if (WebPage::MayOpenOutside(url))
                QDesktopServices::openUrl(url);
            deleteLater();
        }
        return false;
    }
};
} // namespace

WebPage::WebPage(QWebEngineProfile *profile, RequestInterceptor *interceptor, QObject *parent)
    : QWebEnginePage(profile, parent), m_interceptor(interceptor)
{
    m_loadTimer.setSingleShot(true);
    m_loadTimer.setInterval(BrowserConstants::LoadTimeout);
    connect(this, &QWebEnginePage::loadStarted, this, &WebPage::LoadStarted);
    connect(this, &QWebEnginePage::loadFinished, this, &WebPage::LoadFinished);
    // The engine tells of a commit by the new address (a reload's, the same, it does not tell).
    connect(this, &QWebEnginePage::urlChanged, this, [this] { m_lastNavigationPending = false; });
    connect(&m_loadTimer, &QTimer::timeout, this, &WebPage::LoadTimedOut);
    // The engine ends a load that became a download as a failure before it hands the
    // download to the profile.
    m_failedLoadTimer.setSingleShot(true);
    m_failedLoadTimer.setInterval(BrowserConstants::DownloadDecisionWait);
    connect(&m_failedLoadTimer, &QTimer::timeout, this, &WebPage::FailedLoadWaited);
    QWebEngineScript editing;
    editing.setName(QStringLiteral("hivora-editing"));
    editing.setSourceCode(QLatin1String(EditingScript));
    editing.setInjectionPoint(QWebEngineScript::DocumentCreation);
    editing.setWorldId(QWebEngineScript::MainWorld);
    editing.setRunsOnSubFrames(true);
    scripts().insert(editing);
    connect(this, &QWebEnginePage::authenticationRequired, this, &WebPage::AuthenticationRequired);
    connect(this, &QWebEnginePage::proxyAuthenticationRequired, this, &WebPage::ProxyAuthenticationRequired);
}

WebPage::~WebPage() = default;

void WebPage::ShowErrorPage()
{
    ShowLoadErrorPage(LoadFailure::SiteAnswered);
}

void WebPage::ShowLoadErrorPage(LoadFailure failure)
{
    m_errorPageFor = m_lastNavigation;
    m_showingErrorPage = true;
    m_loadTimer.stop();
    m_failedLoadTimer.stop();
    StopProbe();
    setHtml(LocalPages::ErrorPage(failure, m_errorPageFor), QUrl());
}

void WebPage::StartProbe(const QUrl &url)
{
    StopProbe();
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return;
    if (!m_probeManager)
        m_probeManager = new QNetworkAccessManager(this);
    // The engine follows Qt's application proxy (BrowserEngine), but never for loopback.
    m_probeThroughProxy = LoadFailures::GoesThroughProxy(QNetworkProxy::applicationProxy(), url, true);
    m_probeManager->setProxy(m_probeThroughProxy ? QNetworkProxy::applicationProxy()
                                                 : QNetworkProxy(QNetworkProxy::NoProxy));
    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", Community::UserAgent().toUtf8());
    request.setTransferTimeout(BrowserConstants::LoadFailureProbeTimeout);
    m_probe = m_probeManager->head(request);
    connect(m_probe.data(), &QNetworkReply::finished, this, &WebPage::ProbeFinished);
}

void WebPage::StopProbe()
{
    if (!m_probe)
        return;
    QNetworkReply *probe = m_probe;
    m_probe.clear();
    probe->disconnect(this);
    probe->abort();
    probe->deleteLater();
}

void WebPage::ProbeFinished()
{
    QNetworkReply *probe = m_probe;
    if (!probe || probe != sender())
        return;
    m_probe.clear();
    probe->deleteLater();
    const int status = probe->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 400) {
        // The site answered with an error: the connection is not to blame, the page stays
        // and the status line says what the site answered.
        m_failedLoadTimer.stop();
        ReportStatus(
            StatusType::Error,
            DownloadTransfer::SiteAnswered(probe->url(), status,
                                           probe->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray()));
        return;
    }
    // An answer now, after a load that failed before one: the site is back, or the load was
    // content the engine would not take, which the transfer's page stands for.
    const bool answered = probe->error() == QNetworkReply::NoError ||
                          probe->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    ShowLoadErrorPage(answered ? LoadFailure::SiteAnswered
                               : LoadFailures::FromNetworkError(probe->error(), m_probeThroughProxy));
}

void WebPage::FailedLoadWaited()
{
    // Not before: a load that is a download must not be asked for twice.
    StartProbe(m_lastNavigation);
    if (!m_probe)
        ShowLoadErrorPage(LoadFailure::SiteUnreachable);
}

void WebPage::SetLoadTimeout(int milliseconds)
{
    m_loadTimer.setInterval(milliseconds);
}

void WebPage::LoadWithUserAgent(const QUrl &url)
{
    // Only this load's own request carries the plug-in's agent; what the page loads later
    // (links, forms, redirects) and scripts keep the engine's.
    if (m_interceptor)
        m_interceptor->ExpectPluginLoad(url);
    m_desktop.UserActed();
    load(url);
}

void WebPage::UserActed()
{
    m_desktop.UserActed();
}

DesktopLauncher::Result WebPage::OpenOutside(const QUrl &url, DesktopLauncher::Source source)
{
    return m_desktop.Open(url, source);
}

bool WebPage::MayOpenOutside(const QUrl &url)
{
    return Navigation::MayOpenOutside(url);
}

QUrl WebPage::FirstRequestUrl(const QUrl &url) const
{
    return m_redirectOrigins.value(url, url);
}

void WebPage::TakeOverDownload()
{
    // The page stays as it was.
    m_stopped = true;
    m_failedLoadTimer.stop();
    StopProbe();
}

void WebPage::triggerAction(WebAction action, bool checked)
{
    if (action == Stop)
        m_stopped = true;
    // The error page is a page of its own to the engine, which would load it again; WebKit's
    // stands in for the failed address, and a reload tries that again.
    if (action == Reload && m_errorPageFor.isValid() && url().scheme() == QLatin1String("data")) {
        const QUrl retry = m_errorPageFor;
        m_errorPageFor.clear();
        load(retry);
        return;
    }
    QWebEnginePage::triggerAction(action, checked);
}

bool WebPage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame)
{
    // The local pages are put in as data addresses; the site cannot navigate to one.
    if (type == NavigationTypeTyped && url.scheme() == QLatin1String("data"))
        return true;
    // The engine calls a script's navigation of a page that is in (a client redirect) a
    // redirect too: only a hop of a load that has not yet committed nor ended is one.
    const bool hop =
        type == NavigationTypeRedirect && isMainFrame && m_lastNavigationPending && m_lastNavigation != this->url();
    if (hop && !Community::IsCommunityUrl(url)) {
        // A hop of a load that began inside may leave the site (a content server, say); one
        // to another section of the site is asked about as a link would be.
        const QUrl origin = FirstRequestUrl(m_lastNavigation);
        if (m_lastNavigation.isValid() && Navigation::StaysInside(origin)) {
            // A page's chains are few and short; a page that keeps redirecting starts over.
            if (m_redirectOrigins.size() >= BrowserConstants::RememberedRedirects)
                m_redirectOrigins.clear();
            m_redirectOrigins.insert(url, origin);
            m_lastNavigation = url;
            return true;
        }
    }
    if (Navigation::StaysInside(url)) {
        if (isMainFrame) {
            if (!hop)
                m_desktop.PageLoadStarted();
            m_lastNavigation = url;
            m_lastNavigationPending = true;
        }
        return true;
    }
    // Another scheme could open local files or start programs on the desktop.
    m_desktop.Open(url);
    return false;
}

QWebEnginePage *WebPage::createWindow(WebWindowType)
{
    // A new window always goes to the desktop browser. Refused, the page's script is told no
    // window opened, and no page is made for it.
    if (!m_desktop.Take())
        return nullptr;
    return new OutsidePage(profile(), this);
}

void WebPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString &message, int lineNumber,
                                       const QString &sourceId)
{
    if (message.startsWith(QLatin1String(EditingPrefix))) {
        m_editing = message.endsWith(QLatin1Char('1'));
        return;
    }
    QWebEnginePage::javaScriptConsoleMessage(level, message, lineNumber, sourceId);
}

void WebPage::LoadStarted()
{
    m_editing = false;
    if (m_showingErrorPage)
        return;
    m_stopped = false;
    m_historyAtStart = {history()->count(), history()->currentItemIndex()};
    m_failedLoadTimer.stop();
    StopProbe();
    m_betaCredentialsSent.clear();
    m_promptsDeclined.clear();
    m_proxyCredentialsSent = false;
    m_proxyPromptDeclined = false;
    m_loadTimer.start();
}

void WebPage::LoadFinished(bool ok)
{
    m_loadTimer.stop();
    m_lastNavigationPending = false;
    emit NetworkReplyFinished();
    if (m_showingErrorPage) {
        // The failed load's end may come after the error page was put in.
        if (ok)
            m_showingErrorPage = false;
        return;
    }
    if (ok)
        m_errorPageFor.clear();
    // The engine counts an HTTP error answer as a failure too; the site's page for it is shown,
    // as WebKit shows it. A load that failed before any answer leaves the page blank, with the
    // engine's own error pages off.
    if (!ok && !m_stopped && !Committed())
        m_failedLoadTimer.start();
}

bool WebPage::Committed() const
{
    // The engine tells of no commit as such; a committed answer is a new entry of the
    // history, or another one current (a reload that has committed cannot be told).
    return history()->count() != m_historyAtStart.first || history()->currentItemIndex() != m_historyAtStart.second;
}

void WebPage::LoadTimedOut()
{
    // The site has answered: what is still coming is not waited for.
    if (Committed())
        return;
    // A password prompt (of the site or the proxy) holds the request back while the user
    // types; the time runs again once it is answered.
    if (QApplication::activeModalWidget()) {
        m_loadTimer.start();
        return;
    }
    triggerAction(Stop);
    ShowLoadErrorPage(LoadFailure::SiteUnreachable);
}

void WebPage::AuthenticationRequired(const QUrl &url, QAuthenticator *auth)
{
    // An authenticator left untouched declines.
    if (m_promptsDeclined.contains(url))
        return;
    bool sent = m_betaCredentialsSent.contains(url);
    if (!NetworkAccessManager::AnswerAuthentication(url, auth, &sent)) {
        m_promptsDeclined.insert(url);
        PromptDeclined();
    }
    if (sent)
        m_betaCredentialsSent.insert(url);
}

void WebPage::ProxyAuthenticationRequired(const QUrl &, QAuthenticator *auth, const QString &proxyHost)
{
    // The engine follows the application proxy (BrowserEngine) but not the credentials of the
    // preferences it carries: they are given once a load, as the shared manager gives them.
    const QNetworkProxy proxy = QNetworkProxy::applicationProxy();
    if (!m_proxyCredentialsSent && !proxy.user().isEmpty()) {
        m_proxyCredentialsSent = true;
        auth->setUser(proxy.user());
        auth->setPassword(proxy.password());
        return;
    }
    if (m_proxyPromptDeclined)
        return;
    m_proxyPromptDeclined = !NetworkAccessManager::AnswerProxyAuthentication(proxyHost, auth);
    if (m_proxyPromptDeclined)
        PromptDeclined();
}

void WebPage::PromptDeclined()
{
    // The engine takes an answer left empty as empty credentials and asks again, some thirty
    // times, before it gives up: the load ends here instead, once the signal has returned.
    // A page already in keeps what it has.
    QTimer::singleShot(0, this, [this] {
        const bool committed = Committed();
        triggerAction(Stop);
        if (!committed)
            ShowLoadErrorPage(m_proxyPromptDeclined ? LoadFailure::ProxyFailure : LoadFailure::SiteAnswered);
    });
}

} // namespace Hivora
