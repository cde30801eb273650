/*
 * Rations hand-offs to the desktop browser: each needs room in the page load's count, and a
 * navigation also spends the turn that a user action grants.
 */
#include "browser/desktoplauncher.h"

#include "browser/constants.h"
#include "browser/navigation.h"

#include "core/logging.h"

#include <QDesktopServices>
#include <QUrl>

namespace Hivora
{

void DesktopLauncher::UserActed()
{
    // A flag, not a count: two actions before a hand-off still grant one turn.
    m_turn = true;
}

void DesktopLauncher::PageLoadStarted()
{
    // An unspent turn survives the new load.
    m_launches = 0;
    m_dropLogged = false;
}

bool DesktopLauncher::Take()
{
    return Allow(true);
}

DesktopLauncher::Result DesktopLauncher::Open(const QUrl &url, Source source)
{
    // A scheme that is never opened takes no turn.
    if (!Navigation::MayOpenOutside(url))
        return Result::SchemeRefused;
    if (!Allow(source == Source::Navigation))
        return Result::Dropped;
    QDesktopServices::openUrl(url);
    return Result::Opened;
}

bool DesktopLauncher::Allow(bool needsTurn)
{
    if ((m_turn || !needsTurn) && m_launches < BrowserConstants::DesktopLaunchesPerLoad) {
        // Other sources leave the turn unspent but still count towards the load's five.
        if (needsTurn)
            m_turn = false;
        ++m_launches;
        return true;
    }
    if (!m_dropLogged) {
        m_dropLogged = true;
        qCWarning(lcBrowser, "%s", BrowserConstants::DesktopLaunchesDropped);
    }
    return false;
}

} // namespace Hivora
