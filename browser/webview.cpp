/*
 * Joins a WebKit view to its WebPage: addresses are loaded through the page, and downloads the
 * page reports go on to the download manager.
 */
#include "webview.h"

#include "webpage.h"

#include "core/community.h"
#include "transfer/downloadmanager.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QWebFrame>
#include <QWebHitTestResult>

namespace Hivora
{

WebView::WebView(QWidget *parent) : QWebView(parent)
{
    m_page = new WebPage(this);
    setPage(m_page);
    connect(m_page, &QWebPage::downloadRequested, this, &WebView::downloadRequested);
    // Without this the page never emits unsupportedContent, so its handler for content the engine
    // cannot display would not run.
    m_page->setForwardUnsupportedContent(true);
}

WebView::~WebView() = default;

void WebView::LoadWithUserAgent(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", Community::UserAgent().toLatin1());
    m_page->LoadWithUserAgent(request);
}

WebPage *WebView::Page() const
{
    return m_page;
}

void WebView::contextMenuEvent(QContextMenuEvent *event)
{
    const QWebHitTestResult hit = m_page->mainFrame()->hitTestContent(event->pos());
    if (!hit.linkUrl().isEmpty()) {
        // QWebView::event has already aimed the page actions at this position.
        QMenu menu(this);
        menu.addAction(pageAction(QWebPage::CopyLinkToClipboard));
        menu.exec(mapToGlobal(event->pos()));
    }
    // Accepted with or without a link, so that the event does not travel on to the parent widget.
    event->accept();
}

void WebView::downloadRequested(const QNetworkRequest &request)
{
    DownloadManager::Instance()->Download(request);
}

} // namespace Hivora
