#include "webpage.h"

#include "constants.h"
#include "localpages.h"

#include "core/community.h"
#include "network/networkaccessmanager.h"
#include "transfer/downloadmanager.h"

#include <QDesktopServices>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QWebFrame>

namespace Hivora
{

namespace
{

bool staysInside(const QUrl &url)
{
    const QString address = url.toString().toLower();
    if (!address.contains(Community::Host().toLower()) &&
        !address.contains(QLatin1String(BrowserConstants::AboutBlank)))
        return false;
    for (const char *section : BrowserConstants::OutsideSections) {
        if (address.contains(QLatin1String(section)))
            return false;
    }
    return true;
}
} // namespace

WebPage::WebPage(QObject *parent) : QWebPage(parent)
{
    NetworkAccessManager *manager = NetworkAccessManager::Instance();
    setNetworkAccessManager(manager);
    setLinkDelegationPolicy(QWebPage::DelegateAllLinks);
    connect(this, &QWebPage::unsupportedContent, this, &WebPage::UnsupportedContent);
    m_managerFinished = connect(manager, &QNetworkAccessManager::finished, this, &WebPage::Finished);
}

WebPage::~WebPage()
{
    // The engine's teardown aborts the page's replies, and their finished signals must not
    // reach a page that is only a QWebPage by then.
    disconnect(m_managerFinished);
    disconnect(this, &QWebPage::unsupportedContent, this, &WebPage::UnsupportedContent);
}

void WebPage::ShowErrorPage()
{
    mainFrame()->setHtml(LocalPages::ErrorPage(), QUrl());
}

void WebPage::LoadWithUserAgent(const QNetworkRequest &request)
{
    // The engine overwrites a User-Agent header of the request with its own agent while it
    // starts the load, so it is given the plug-in's agent for exactly that moment. Loads the
    // page starts later (links, forms, redirects) and scripts keep the engine's agent.
    m_pluginUserAgent = true;
    mainFrame()->load(request, QNetworkAccessManager::GetOperation, QByteArray());
    m_pluginUserAgent = false;
}

QString WebPage::userAgentForUrl(const QUrl &url) const
{
    return m_pluginUserAgent ? Community::UserAgent() : QWebPage::userAgentForUrl(url);
}

bool WebPage::MayOpenOutside(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    for (const char *allowed : BrowserConstants::DesktopSchemes) {
        if (scheme == QLatin1String(allowed))
            return true;
    }
    return false;
}

bool WebPage::acceptNavigationRequest(QWebFrame *frame, const QNetworkRequest &request, NavigationType)
{
    // A null frame is a request for a new window: that always goes to the desktop browser.
    if (frame && staysInside(request.url())) {
        emit linkClicked(request.url());
        return true;
    }
    // Another scheme could open local files or start programs on the desktop.
    if (MayOpenOutside(request.url()))
        QDesktopServices::openUrl(request.url());
    return false;
}

bool WebPage::supportsExtension(Extension extension) const
{
    return extension == ErrorPageExtension || QWebPage::supportsExtension(extension);
}

bool WebPage::extension(Extension extension, const ExtensionOption *option, ExtensionReturn *output)
{
    if (extension == ErrorPageExtension) {
        // Declining this one error keeps the page where it was after a hand-off; every other
        // failed load is left to the engine's own handling.
        const auto *error = static_cast<const ErrorPageExtensionOption *>(option);
        if (error && error->domain == QWebPage::WebKit &&
            error->error == BrowserConstants::FrameLoadInterruptedByPolicyChange)
            return false;
    }
    return QWebPage::extension(extension, option, output);
}

void WebPage::UnsupportedContent(QNetworkReply *reply)
{
    // An HTTP error only becomes the reply's error when the body has arrived; the status is
    // there as soon as the engine hands the reply over.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status >= 400) {
        ShowErrorPage();
        return;
    }
    DownloadManager::Instance()->UnsupportedContent(reply);
}

void WebPage::Finished(QNetworkReply *)
{
    emit NetworkReplyFinished();
}

} // namespace Hivora
