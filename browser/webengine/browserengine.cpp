#include "browser/webengine/browserengine.h"

#include "browser/webengine/cookiebridge.h"
#include "browser/webengine/requestinterceptor.h"
#include "browser/webengine/webpage.h"
#include "browser/webengine/webview.h"

#include "core/community.h"
#include "network/networkaccessmanager.h"
#include "network/networkcookiejar.h"
#include "transfer/downloadmanager.h"

#include <QDesktopServices>
#include <QNetworkRequest>
#include <QWebEngineCookieStore>
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <QWebEngineDownloadRequest>
#else
#include <QWebEngineDownloadItem>
#endif
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

namespace Hivora
{

BrowserEngine::BrowserEngine(QObject *parent)
    : QObject(parent), m_profile(new QWebEngineProfile(this)),
      m_interceptor(new RequestInterceptor(m_profile->httpUserAgent().toLatin1(), this))
{
    // The engine reads Qt's application proxy; the shared manager's is the preferences'. Set
    // only while the window exists, since every other manager of the host follows it too.
    m_previousProxy = QNetworkProxy::applicationProxy();
    QNetworkProxy::setApplicationProxy(NetworkAccessManager::Instance()->proxy());
    connect(NetworkAccessManager::Instance(), &NetworkAccessManager::ProxyApplied, this,
            &QNetworkProxy::setApplicationProxy);

    m_profile->setUrlRequestInterceptor(m_interceptor);
    QWebEngineSettings *settings = m_profile->settings();
    settings->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
    // The site needs no browser plug-ins.
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    // A window a script opens without the user's click is refused by the engine itself, as
    // WebKit refuses it: each one would cost a page of the engine's before WebPage could drop it.
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    // A failed load shows the plug-in's error page (WebPage), not the engine's.
    settings->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);

    auto *jar = qobject_cast<NetworkCookieJar *>(NetworkAccessManager::Instance()->cookieJar());
    m_cookies = new CookieBridge(m_profile->cookieStore(), jar, this);
    connect(m_profile, &QWebEngineProfile::downloadRequested, this, &BrowserEngine::DownloadRequested);
}

BrowserEngine::~BrowserEngine()
{
    delete m_cookies;
    m_cookies = nullptr;
    QNetworkProxy::setApplicationProxy(m_previousProxy);
}

WebView *BrowserEngine::NewView(QWidget *parent)
{
    return new WebView(m_profile, m_interceptor, parent);
}

EngineView *BrowserEngine::NewPlainView(QWidget *parent)
{
    auto *view = new QWebEngineView(parent);
    view->setPage(new QWebEnginePage(m_profile, view));
    return view;
}

QWebEngineProfile *BrowserEngine::Profile() const
{
    return m_profile;
}

void BrowserEngine::DownloadRequested(EngineDownload *item)
{
    // The engine's own download would save where it likes; the shared manager's reply goes
    // to the download manager as WebKit's does, for its queue, resumption, checks and
    // installation.
    auto *page = qobject_cast<WebPage *>(item->page());
    const QUrl first = page ? page->FirstRequestUrl(item->url()) : item->url();
    const QUrl referrer = page ? page->url() : QUrl();
    item->cancel();
    if (page)
        page->TakeOverDownload();
    // Installed without a question, so only what a load inside the window asked for; the
    // desktop browser may fetch anything else.
    if (!Community::IsCommunityUrl(first)) {
        if (page)
            page->OpenOutside(first, DesktopLauncher::Source::HandOff);
        else if (WebPage::MayOpenOutside(first))
            QDesktopServices::openUrl(first);
        return;
    }
    QNetworkRequest request(first);
    if (referrer.isValid() && !referrer.isEmpty() && referrer.scheme() != QLatin1String("data"))
        request.setRawHeader("Referer", referrer.toEncoded(QUrl::RemoveUserInfo | QUrl::RemoveFragment));
    // Asked again as the engine asked, not with Qt's bare agent.
    request.setRawHeader("User-Agent", m_profile->httpUserAgent().toLatin1());
    // Sent by the download manager, from the network thread: the engine's downloads cost the
    // host's GUI thread nothing per byte.
    DownloadManager::Instance()->Download(request);
}

} // namespace Hivora
