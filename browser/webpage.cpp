#include "webpage.h"

#include "hivorabrowser.h"
#include "localpages.h"
#include "network/networkaccessmanager.h"
#include "plugin/community.h"
#include "plugin/hivoraplugin.h"
#include "transfer/downloadmanager.h"

#include <QDesktopServices>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QWebFrame>

namespace Hivora {

namespace {
const char AboutBlank[] = "about:blank";
const char *const OutsideSections[] = {"/tutorials/", "/forum/", "/showcase/turntable/"};

// WebKit's "Frame load interrupted by policy change", which follows every hand-off through
// unsupportedContent.
const int FrameLoadInterruptedByPolicyChange = 102;

bool staysInside(const QUrl &url)
{
    const QString address = url.toString().toLower();
    if (!address.contains(Community::Host().toLower()) && !address.contains(QLatin1String(AboutBlank)))
        return false;
    for (const char *section : OutsideSections) {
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
    connect(manager, &QNetworkAccessManager::finished, this, &WebPage::Finished);
}

WebPage::~WebPage() = default;

void WebPage::ShowErrorPage()
{
    mainFrame()->setHtml(LocalPages::ErrorPage(), QUrl());
}

bool WebPage::MayOpenOutside(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto");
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
        if (error && error->domain == QWebPage::WebKit && error->error == FrameLoadInterruptedByPolicyChange)
            return false;
    }
    return QWebPage::extension(extension, option, output);
}

void WebPage::UnsupportedContent(QNetworkReply *reply)
{
    if (reply->error() != QNetworkReply::NoError) {
        ShowErrorPage();
        return;
    }
    DownloadManager::Instance()->UnsupportedContent(reply);
}

void WebPage::Finished(QNetworkReply *)
{
    if (HivoraBrowser *browser = HivoraPlugin::Browser())
        browser->SetRedrawPending();
}

} // namespace Hivora
