#include "browser/webengine/webview.h"

#include "browser/webengine/webpage.h"

#include <QChildEvent>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <QWebEngineContextMenuRequest>
#else
#include <QWebEngineContextMenuData>
#endif

namespace Hivora
{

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

bool WebView::IsEditing() const
{
    return m_page->IsEditing();
}

void WebView::BackUnlessEditing()
{
    if (!IsEditing())
        back();
}

bool WebView::event(QEvent *event)
{
    // The engine takes its input in a widget of its own, made once the page first renders.
    if (event->type() == QEvent::ChildPolished) {
        if (auto *child = qobject_cast<QWidget *>(static_cast<QChildEvent *>(event)->child()))
            child->installEventFilter(this);
    }
    return QWebEngineView::event(event);
}

bool WebView::eventFilter(QObject *watched, QEvent *event)
{
    // The user's own input, which a page's script cannot make.
    if (event->type() == QEvent::MouseButtonRelease ||
        (event->type() == QEvent::KeyPress && !static_cast<QKeyEvent *>(event)->isAutoRepeat()))
        m_page->UserActed();
    // Unlike WebKit, the engine does not claim Backspace in a field before it becomes the
    // window's shortcut (back); claimed here, it reaches the field.
    if (event->type() == QEvent::ShortcutOverride && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Backspace &&
        static_cast<QKeyEvent *>(event)->modifiers() == Qt::NoModifier && IsEditing()) {
        event->accept();
        return true;
    }
    return QWebEngineView::eventFilter(watched, event);
}

void WebView::contextMenuEvent(QContextMenuEvent *event)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    const QWebEngineContextMenuRequest *request = lastContextMenuRequest();
    const bool onLink = request && !request->linkUrl().isEmpty();
#else
    const QWebEngineContextMenuData &data = m_page->contextMenuData();
    const bool onLink = data.isValid() && !data.linkUrl().isEmpty();
#endif
    if (onLink) {
        QMenu menu(this);
        menu.addAction(pageAction(QWebEnginePage::CopyLinkToClipboard));
        menu.exec(mapToGlobal(event->pos()));
    }
    event->accept();
}

} // namespace Hivora
