#pragma once

// What the browser tests need of a view whichever engine the build has (HIVORA_WEB_ENGINE):
// running a script, reading the page, finding an element, and where input goes.

#include "common/waitfor.h"

#include "browser/browserengine.h"

#include <QDeadlineTimer>
#include <QPoint>
#include <QRect>
#include <QTest>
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

#ifdef HIVORA_WEBENGINE
namespace EngineTestDetail
{
// Notes the first event of the type in the page's documents, frames inside included.
inline void watchInput(Hivora::EngineView &view, const char *type)
{
    runScript(view, QStringLiteral("(function () { window.hivoraInputSeen = false;"
                                   " var documents = [document];"
                                   " var frames = document.querySelectorAll('iframe');"
                                   " for (var i = 0; i < frames.length; ++i) documents.push(frames[i].contentDocument);"
                                   " documents.forEach(function (d) { if (d) d.addEventListener('%1',"
                                   "  function () { window.top.hivoraInputSeen = true; }, true); });"
                                   " return true; })()")
                        .arg(QLatin1String(type)));
}

template <typename Probe> bool probeUntilSeen(Hivora::EngineView &view, Probe probe)
{
    QDeadlineTimer deadline(10000);
    for (int attempt = 0; !deadline.hasExpired(); ++attempt) {
        probe(attempt);
        if (runScript(view, QStringLiteral("window.hivoraInputSeen === true")).toBool())
            return true;
    }
    return false;
}
} // namespace EngineTestDetail
#endif

// WebEngine 6 drops input for a while after a page is in, and keys for a while after a script
// moved the focus (the engine's widget and the page's focus are set up across processes);
// Qt 5's engines take it at once. These send harmless input (a move of the pointer, Shift)
// until the page has seen some, so that the test's own input is not lost.
inline bool waitForPointerInput(Hivora::EngineView &view, const QPoint &at)
{
#ifdef HIVORA_WEBENGINE
    EngineTestDetail::watchInput(view, "mousemove");
    return EngineTestDetail::probeUntilSeen(
        view, [&](int attempt) { QTest::mouseMove(inputTarget(view), at + QPoint(attempt % 2, 0)); });
#else
    Q_UNUSED(view)
    Q_UNUSED(at)
    return true;
#endif
}

inline bool waitForKeyInput(Hivora::EngineView &view)
{
#ifdef HIVORA_WEBENGINE
    EngineTestDetail::watchInput(view, "keydown");
    return EngineTestDetail::probeUntilSeen(view, [&](int) { QTest::keyClick(inputTarget(view), Qt::Key_Shift); });
#else
    Q_UNUSED(view)
    return true;
#endif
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
