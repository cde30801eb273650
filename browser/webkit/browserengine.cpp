#include "browser/webkit/browserengine.h"

#include "browser/webkit/webview.h"

#include <QWebSettings>

namespace Hivora
{

BrowserEngine::BrowserEngine(QObject *parent) : QObject(parent)
{
    QWebSettings *settings = QWebSettings::globalSettings();
    settings->setAttribute(QWebSettings::JavascriptEnabled, true);
    // The engine's plug-in interface would load whatever legacy browser plug-ins the system
    // has into the host's process; the site needs none.
    settings->setAttribute(QWebSettings::PluginsEnabled, false);
}

BrowserEngine::~BrowserEngine() = default;

WebView *BrowserEngine::NewView(QWidget *parent)
{
    return new WebView(parent);
}

EngineView *BrowserEngine::NewPlainView(QWidget *parent)
{
    return new QWebView(parent);
}

} // namespace Hivora
