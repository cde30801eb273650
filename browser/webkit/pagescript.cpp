/*
 * Runs a script in the page's main frame and passes its result on before returning.
 */
#include "browser/pagescript.h"

#include "browser/webkit/webpage.h"

#include <QWebFrame>

namespace Hivora
{

void RunPageScript(WebPage *page, const QString &script, const std::function<void(const QVariant &)> &done)
{
    // An empty done would throw here, after the script has run.
    done(page->mainFrame()->evaluateJavaScript(script));
}

} // namespace Hivora
