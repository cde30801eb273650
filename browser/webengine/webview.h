#pragma once

#include <QWebEngineView>

class QWebEngineProfile;

namespace Hivora
{

class RequestInterceptor;
class WebPage;

// The view of the community site in the community window, on WebEngine.
class WebView : public QWebEngineView
{
    Q_OBJECT
public:
    // The profile and the interceptor are the window's (BrowserEngine::NewView).
    WebView(QWebEngineProfile *profile, RequestInterceptor *interceptor, QWidget *parent = nullptr);
    ~WebView() override;

    // Loads an address with the plug-in's User-Agent on the request.
    void LoadWithUserAgent(const QUrl &url);

    WebPage *Page() const;

    // Whether the focus is in a field of the page that is typed into (read-only ones too), where
    // Backspace belongs to the field.
    bool IsEditing() const;
    // Goes back unless IsEditing().
    void BackUnlessEditing();

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    // Only "copy link" on links, and no menu anywhere else.
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    WebPage *m_page = nullptr;
};

} // namespace Hivora
