#include "browser/webkit/webview.h"

#include "browser/webkit/webpage.h"

#include "core/community.h"
#include "transfer/downloadmanager.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QWebElement>
#include <QWebFrame>
#include <QWebHitTestResult>

namespace Hivora
{

namespace
{
// Dark text on white, as desktop browsers show a page without styles of its own: the engine
// takes these from the view, and the host's palette is a dark one.
QPalette ReadablePalette()
{
    QPalette palette(QColor(0xe9, 0xe9, 0xed), QColor(Qt::white)); // buttons, window
    palette.setColor(QPalette::Highlight, QColor(0x33, 0x8f, 0xf0));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, QColor(0x00, 0x00, 0xee));
    palette.setColor(QPalette::LinkVisited, QColor(0x55, 0x1a, 0x8b));
    palette.setColor(QPalette::PlaceholderText, QColor(0x75, 0x75, 0x75));
    return palette;
}

// The input types that are clicked or picked rather than typed into.
bool TakesTyping(const QString &inputType)
{
    static const char *const notTyped[] = {"button", "checkbox", "color", "file",  "hidden",
                                           "image",  "radio",    "range", "reset", "submit"};
    for (const char *type : notTyped) {
        if (inputType == QLatin1String(type))
            return false;
    }
    return true;
}
} // namespace

WebView::WebView(QWidget *parent) : QWebView(parent)
{
    m_page = new WebPage(this);
    setPage(m_page);
    connect(m_page, &QWebPage::downloadRequested, this, &WebView::downloadRequested);
    m_page->setForwardUnsupportedContent(true);
    // The view hands its palette on to the page; roles set here do not follow the application's.
    setPalette(ReadablePalette());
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

bool WebView::IsEditing() const
{
    // The focused frame, which may be a frame inside the page.
    QWebFrame *frame = m_page->currentFrame();
    if (m_page->isContentEditable() ||
        frame->evaluateJavaScript(QStringLiteral("document.designMode")).toString() == QLatin1String("on"))
        return true;
    QWebElement focused = frame->findFirstElement(QStringLiteral(":focus"));
    if (focused.isNull())
        return false;
    const QString tag = focused.localName().toLower();
    if (tag == QLatin1String("textarea"))
        return true;
    if (tag == QLatin1String("input"))
        return TakesTyping(focused.attribute(QStringLiteral("type")).trimmed().toLower());
    // An editing host, or an element inside one that took the focus.
    return focused.evaluateJavaScript(QStringLiteral("this.isContentEditable")).toBool();
}

void WebView::BackUnlessEditing()
{
    if (!IsEditing())
        back();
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
    event->accept();
}

void WebView::downloadRequested(const QNetworkRequest &request)
{
    // What the download manager gets is installed without a question: another site's file
    // goes to the desktop browser, as its links do.
    if (!Community::IsCommunityUrl(request.url())) {
        m_page->OpenOutside(request.url(), DesktopLauncher::Source::HandOff);
        return;
    }
    DownloadManager::Instance()->Download(request);
}

} // namespace Hivora
