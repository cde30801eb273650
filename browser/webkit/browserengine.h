#pragma once

#include <QObject>

class QWebView;
class QWidget;

namespace Hivora
{

class WebView;

// The engine's side of the community window: WebKit's settings are process-wide, so the
// window's views share nothing else.
using EngineView = QWebView;

class BrowserEngine : public QObject
{
    Q_OBJECT
public:
    explicit BrowserEngine(QObject *parent = nullptr);
    ~BrowserEngine() override;

    // The view on the community site.
    WebView *NewView(QWidget *parent);
    // A plain view for a local page (the connecting page).
    EngineView *NewPlainView(QWidget *parent);
};

} // namespace Hivora
