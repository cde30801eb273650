#include "webview.h"

#include "plugin/community.h"

#include <QNetworkRequest>

namespace Hivora {

WebView::WebView(QWidget *parent) : QWebView(parent) {}

void WebView::LoadWithUserAgent(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", Community::UserAgent().toLatin1());
    load(request);
}

} // namespace Hivora
