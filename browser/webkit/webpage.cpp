#include "browser/webkit/webpage.h"

#include "browser/constants.h"
#include "browser/loadfailure.h"
#include "browser/localpages.h"
#include "browser/navigation.h"

#include "core/community.h"
#include "core/status.h"
#include "network/networkaccessmanager.h"
#include "network/networkcookiejar.h"
#include "transfer/downloadmanager.h"
#include "transfer/downloadtransfer.h"

#include <QApplication>
#include <QKeyEvent>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QWebFrame>
#include <QWebSettings>

namespace Hivora
{

namespace
{

bool IsFrameRequest(const QNetworkRequest &request)
{
    return qobject_cast<QWebFrame *>(request.originatingObject()) != nullptr;
}

bool PrivateBrowsingEnabled()
{
    QWebSettings *settings = QWebSettings::globalSettings();
    return settings && settings->testAttribute(QWebSettings::PrivateBrowsingEnabled);
}
} // namespace

WebPage::WebPage(QObject *parent) : QWebPage(parent)
{
    InstallNetworkHooks();
    NetworkAccessManager *manager = NetworkAccessManager::Instance();
    setNetworkAccessManager(manager);
    setLinkDelegationPolicy(QWebPage::DelegateAllLinks);
    connect(this, &QWebPage::unsupportedContent, this, &WebPage::UnsupportedContent);
    m_managerFinished = connect(manager, &QNetworkAccessManager::finished, this, &WebPage::Finished);

    m_loadTimer.setSingleShot(true);
    m_loadTimer.setInterval(BrowserConstants::LoadTimeout);
    // The wait is over once the load commits (the first of the answer is in: what the page
    // then fetches for itself is not waited for) or ends. The timer receives these, not the
    // page: their connections go with it, before the engine's teardown ends a load in a page
    // that is only a QWebPage by then.
    connect(mainFrame(), &QWebFrame::loadStarted, &m_loadTimer, qOverload<>(&QTimer::start));
    connect(mainFrame(), &QWebFrame::urlChanged, &m_loadTimer, &QTimer::stop);
    connect(mainFrame(), &QWebFrame::loadFinished, &m_loadTimer, &QTimer::stop);
    connect(&m_loadTimer, &QTimer::timeout, this, &WebPage::LoadTimedOut);
}

WebPage::~WebPage()
{
    // The engine's teardown aborts the page's replies, and their finished signals must not
    // reach a page that is only a QWebPage by then.
    disconnect(m_managerFinished);
    disconnect(this, &QWebPage::unsupportedContent, this, &WebPage::UnsupportedContent);
}

void WebPage::InstallNetworkHooks()
{
    NetworkAccessManager::SetEngineRequestTest(&IsFrameRequest);
    NetworkCookieJar::SetPrivateBrowsingTest(&PrivateBrowsingEnabled);
}

void WebPage::ShowErrorPage()
{
    mainFrame()->setHtml(LocalPages::ErrorPage(), QUrl());
}

void WebPage::SetLoadTimeout(int milliseconds)
{
    m_loadTimer.setInterval(milliseconds);
}

void WebPage::LoadWithUserAgent(const QNetworkRequest &request)
{
    // The engine overwrites a User-Agent header of the request with its own agent while it
    // starts the load, so it is given the plug-in's agent for exactly that moment. Loads the
    // page starts later (links, forms, redirects) and scripts keep the engine's agent.
    m_pluginUserAgent = true;
    m_desktop.UserActed();
    mainFrame()->load(request, QNetworkAccessManager::GetOperation, QByteArray());
    m_pluginUserAgent = false;
}

DesktopLauncher::Result WebPage::OpenOutside(const QUrl &url, DesktopLauncher::Source source)
{
    return m_desktop.Open(url, source);
}

bool WebPage::event(QEvent *event)
{
    // The view hands the user's own input on here, which a page's script cannot make; the
    // page's handlers run inside the call below.
    if (event->type() == QEvent::MouseButtonRelease ||
        (event->type() == QEvent::KeyPress && !static_cast<QKeyEvent *>(event)->isAutoRepeat()))
        m_desktop.UserActed();
    return QWebPage::event(event);
}

QString WebPage::userAgentForUrl(const QUrl &url) const
{
    return m_pluginUserAgent ? Community::UserAgent() : QWebPage::userAgentForUrl(url);
}

bool WebPage::MayOpenOutside(const QUrl &url)
{
    return Navigation::MayOpenOutside(url);
}

bool WebPage::acceptNavigationRequest(QWebFrame *frame, const QNetworkRequest &request, NavigationType)
{
    const QUrl url = request.url();
    // A null frame is a request for a new window: that always goes to the desktop browser.
    if (frame && (Navigation::StaysInside(url) || FollowsRedirectFromInside(frame, url))) {
        if (frame == mainFrame())
            m_desktop.PageLoadStarted();
        emit linkClicked(url);
        return true;
    }
    // Another scheme could open local files or start programs on the desktop.
    m_desktop.Open(url);
    return false;
}

QUrl WebPage::FirstRequestUrl(const QUrl &url) const
{
    return m_redirectOrigins.value(url, url);
}

bool WebPage::FollowsRedirectFromInside(QWebFrame *frame, const QUrl &url)
{
    // The engine asks again for each hop of a redirect, with the hop's target. A hop from a
    // load that started inside may leave the site (a content server, say); one to another
    // section of the site is asked about as a link would be. The hop's answer is still
    // there, among the manager's replies of this frame.
    if (Community::IsCommunityUrl(url))
        return false;
    const QList<QNetworkReply *> replies =
        networkAccessManager()->findChildren<QNetworkReply *>(QString(), Qt::FindDirectChildrenOnly);
    for (QNetworkReply *reply : replies) {
        if (reply->request().originatingObject() != frame)
            continue;
        const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        if (target.isEmpty() || reply->url().resolved(target) != url)
            continue;
        const QUrl origin = FirstRequestUrl(reply->request().url());
        if (!Navigation::StaysInside(origin))
            continue;
        // A page's chains are few and short; a page that keeps redirecting starts over.
        if (m_redirectOrigins.size() >= BrowserConstants::RememberedRedirects)
            m_redirectOrigins.clear();
        m_redirectOrigins.insert(url, origin);
        return true;
    }
    return false;
}

bool WebPage::supportsExtension(Extension extension) const
{
    return extension == ErrorPageExtension || QWebPage::supportsExtension(extension);
}

bool WebPage::extension(Extension extension, const ExtensionOption *option, ExtensionReturn *output)
{
    if (extension != ErrorPageExtension || !option || !output)
        return QWebPage::extension(extension, option, output);
    const auto *error = static_cast<const ErrorPageExtensionOption *>(option);
    // Declining this one keeps the page where it was after a hand-off, in any frame.
    if (error->domain == QWebPage::WebKit && error->error == BrowserConstants::FrameLoadInterruptedByPolicyChange)
        return false;
    if (error->frame != mainFrame())
        return QWebPage::extension(extension, option, output);
    switch (error->domain) {
    case QWebPage::QtNetwork: {
        // The network failed the request (an HTTP error answer comes as Http): the local page
        // tells how, and its "try again." asks for the failed address again. Its links are
        // absolute, so any base serves; the failed address is the engine's own choice for it.
        const auto code = static_cast<QNetworkReply::NetworkError>(error->error);
        const bool throughProxy = LoadFailures::GoesThroughProxy(networkAccessManager()->proxy(), error->url, false);
        auto *page = static_cast<ErrorPageExtensionReturn *>(output);
        page->content = LocalPages::ErrorPage(LoadFailures::FromNetworkError(code, throughProxy), error->url).toUtf8();
        page->contentType = QStringLiteral("text/html");
        page->encoding = QStringLiteral("utf-8");
        page->baseUrl = error->url;
        return true;
    }
    case QWebPage::Http:
        // The engine shows an HTTP error answer's body itself and asks here only when there was
        // none: the page stays where it was, as the site sent nothing to show.
        return false;
    case QWebPage::WebKit:
        break;
    }
    return QWebPage::extension(extension, option, output);
}

void WebPage::LoadTimedOut()
{
    // A password prompt (of the site or the proxy) holds the request back while the user
    // types; the time runs again once it is answered.
    if (QApplication::activeModalWidget()) {
        m_loadTimer.start();
        return;
    }
    // Before the commit, the main frame's replies are its main resource and the hops of its
    // redirects. One that carries a status has the site's answer: the engine holds the body
    // back until it has enough of it to sniff, so a slow page commits late, but it answered.
    QList<QPointer<QNetworkReply>> waiting;
    const QList<QNetworkReply *> replies =
        networkAccessManager()->findChildren<QNetworkReply *>(QString(), Qt::FindDirectChildrenOnly);
    for (QNetworkReply *reply : replies) {
        if (reply->isFinished() || reply->request().originatingObject() != mainFrame())
            continue;
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
            return;
        waiting.append(reply);
    }
    // An aborted reply fails the load like any other network failure, and extension() puts
    // the error page in (which ends the load for the window).
    for (const QPointer<QNetworkReply> &reply : waiting) {
        if (reply)
            reply->abort();
    }
}

void WebPage::UnsupportedContent(QNetworkReply *reply)
{
    // An HTTP error only becomes the reply's error when the body has arrived; the status is
    // there as soon as the engine hands the reply over.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 400) {
        // The site answered: the page stays, and the status line says what it answered.
        const QUrl url = reply->url();
        const QByteArray reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
        reply->abort();
        ReportStatus(StatusType::Error, DownloadTransfer::SiteAnswered(url, status, reason));
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        ShowErrorPage();
        return;
    }
    // Installed without a question, so only what a load inside the window asked for; the
    // desktop browser may fetch anything else.
    const QUrl first = FirstRequestUrl(reply->request().url());
    if (!Community::IsCommunityUrl(first)) {
        reply->abort();
        m_desktop.Open(first, DesktopLauncher::Source::HandOff);
        return;
    }
    DownloadManager::Instance()->UnsupportedContent(reply);
}

void WebPage::Finished(QNetworkReply *)
{
    emit NetworkReplyFinished();
}

} // namespace Hivora
