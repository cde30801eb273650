#include "browser/webengine/webview.h"

#include "browser/webengine/webpage.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QPointer>
#include <QWebEngineContextMenuData>

namespace Hivora
{

namespace
{
// Whether the focus, in the page or a frame of the same site inside it, is in a field that
// takes typing (the input types that are clicked or picked rather than typed into do not).
const char IsEditingScript[] = R"(
(function () {
    var doc = document;
    var element = doc.activeElement;
    while (element && element.contentDocument && element.contentDocument.activeElement) {
        doc = element.contentDocument;
        element = doc.activeElement;
    }
    if (doc.designMode === 'on')
        return true;
    if (!element)
        return false;
    var tag = element.localName.toLowerCase();
    if (tag === 'textarea')
        return true;
    if (tag === 'input') {
        var type = (element.getAttribute('type') || '').trim().toLowerCase();
        return ['button', 'checkbox', 'color', 'file', 'hidden', 'image', 'radio', 'range', 'reset',
                'submit'].indexOf(type) < 0;
    }
    return element.isContentEditable === true;
})()
)";
} // namespace

WebView::WebView(QWebEngineProfile *profile, RequestInterceptor *interceptor, QWidget *parent) : QWebEngineView(parent)
{
    m_page = new WebPage(profile, interceptor, this);
    setPage(m_page);
}

WebView::~WebView() = default;

void WebView::LoadWithUserAgent(const QUrl &url)
{
    m_page->LoadWithUserAgent(url);
}

WebPage *WebView::Page() const
{
    return m_page;
}

void WebView::BackUnlessEditing()
{
    const QPointer<WebView> self(this);
    m_page->runJavaScript(QLatin1String(IsEditingScript), [self](const QVariant &editing) {
        if (self && !editing.toBool())
            self->back();
    });
}

void WebView::contextMenuEvent(QContextMenuEvent *event)
{
    const QWebEngineContextMenuData &data = m_page->contextMenuData();
    if (data.isValid() && !data.linkUrl().isEmpty()) {
        QMenu menu(this);
        menu.addAction(pageAction(QWebEnginePage::CopyLinkToClipboard));
        menu.exec(mapToGlobal(event->pos()));
    }
    event->accept();
}

} // namespace Hivora
