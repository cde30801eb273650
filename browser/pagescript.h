#pragma once

#include <QVariant>

#include <functional>

class QString;

namespace Hivora
{

class WebPage;

// Runs a script in the page's main frame and hands its result to done, on the GUI thread:
// at once on WebKit, once the engine answers on WebEngine (in a world of its own there, apart
// from the site's scripts, which share only the document). An invalid result when the page
// went first. The back-ends' pagescript.cpp.
void RunPageScript(WebPage *page, const QString &script, const std::function<void(const QVariant &)> &done);

} // namespace Hivora
