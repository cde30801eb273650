#pragma once

#include <QWebView>

namespace Hivora {

class WebView : public QWebView
{
    Q_OBJECT
public:
    explicit WebView(QWidget *parent = nullptr);

    // Loads an address with the plug-in's User-Agent on the request.
    void LoadWithUserAgent(const QUrl &url);
};

} // namespace Hivora
