#pragma once

// What the browser tests need of a view whichever engine the build has (HIVORA_WEB_ENGINE):
// running a script, reading the page, finding an element, and where input goes.

#include "common/waitfor.h"

#include "browser/browserengine.h"

#include <QPoint>
#include <QRect>
#include <QUrl>
#include <QVariant>
#include <QWidget>

#ifdef HIVORA_WEBENGINE
#include <QWebEnginePage>
#include <QWebEngineView>
#else
#include <QWebFrame>
#include <QWebPage>
#include <QWebView>
#endif

#include <memory>

// Scripts answer at once on WebKit, later on WebEngine: this waits for the answer.
inline QVariant runScript(Hivora::EngineView &view, const QString &script)
{
#ifdef HIVORA_WEBENGINE
    auto result = std::make_shared<QVariant>();
    auto done = std::make_shared<bool>(false);
    view.page()->runJavaScript(script, [result, done](const QVariant &value) {
        *result = value;
        *done = true;
    });
    if (!waitFor([done] { return *done; }))
        return QVariant();
    return *result;
#else
    return view.page()->mainFrame()->evaluateJavaScript(script);
#endif
}

inline QString pageText(Hivora::EngineView &view)
{
    return runScript(view, QStringLiteral("document.body ? document.body.innerText : ''")).toString();
}

// The box of the first element the selector finds, in the view; null when there is none.
inline QRect elementRect(Hivora::EngineView &view, const QString &selector)
{
    const QVariantList box = runScript(view, QStringLiteral("(function () { var element = document.querySelector('%1');"
                                                            " if (!element) return [];"
                                                            " var r = element.getBoundingClientRect();"
                                                            " return [r.left, r.top, r.width, r.height]; })()")
                                                 .arg(selector))
                                 .toList();
    if (box.size() != 4)
        return {};
    return {box.at(0).toInt(), box.at(1).toInt(), box.at(2).toInt(), box.at(3).toInt()};
}

inline QPoint centreOf(Hivora::EngineView &view, const QString &id)
{
    const QRect box = elementRect(view, QLatin1Char('#') + id);
    return box.isNull() ? QPoint() : box.center();
}

// WebEngine takes its input in a widget of its own inside the view, made once a page renders.
inline QWidget *inputTarget(Hivora::EngineView &view)
{
    return view.focusProxy() ? view.focusProxy() : &view;
}

// The local pages have no address of their own: WebEngine puts them in as data addresses.
inline bool isLocalPageAddress(const QUrl &url)
{
#ifdef HIVORA_WEBENGINE
    return url.scheme() == QLatin1String("data");
#else
    return url.isEmpty();
#endif
}
