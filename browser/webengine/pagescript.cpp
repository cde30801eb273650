#include "browser/pagescript.h"

#include "browser/webengine/webpage.h"

#include <QWebEngineScript>

namespace Hivora
{

void RunPageScript(WebPage *page, const QString &script, const std::function<void(const QVariant &)> &done)
{
    // The page's own scripts cannot replace what ours calls (querySelectorAll, JSON) there.
    page->runJavaScript(script, QWebEngineScript::ApplicationWorld, [done](const QVariant &result) { done(result); });
}

} // namespace Hivora
