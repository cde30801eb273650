#pragma once

#include <QNetworkRequest>
#include <QWebView>

namespace Hivora
{

class WebPage;

// The view of the community site in the community window.
class WebView : public QWebView
{
    Q_OBJECT
public:
    explicit WebView(QWidget *parent = nullptr);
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
    // Only "copy link" on links, and no menu anywhere else.
    void contextMenuEvent(QContextMenuEvent *event) override;

private slots:
    void downloadRequested(const QNetworkRequest &request);

private:
    WebPage *m_page = nullptr;
};

} // namespace Hivora
