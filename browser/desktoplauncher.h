#pragma once

class QUrl;

namespace Hivora
{

// What one page of the community window hands to the desktop browser. A page may ask for any
// number of new windows and navigations; the desktop browser gets one address for each act of
// the user's (a click, a key, a load the plug-in asked for) and at most
// BrowserConstants::DesktopLaunchesPerLoad for each page load. The rest are dropped, told once
// a page load in the log.
class DesktopLauncher
{
public:
    enum class Result { Opened, SchemeRefused, Dropped };
    // A navigation or new window the page asks for needs a turn; another site's file that a
    // load already let through is handed on within the page load's count alone.
    enum class Source { Navigation, HandOff };

    // A click or key of the user's in the view, or a load the plug-in asked for: the next
    // address may go.
    void UserActed();
    // The main frame goes to another page: its own count begins.
    void PageLoadStarted();
    // Takes one address's turn; false when none is left. For a new window, which asks before
    // it has its address.
    bool Take();
    // Opens the address in the desktop browser when its scheme may go there and the source's
    // allowance is left.
    Result Open(const QUrl &url, Source source = Source::Navigation);

private:
    bool Allow(bool needsTurn);

    int m_launches = 0;
    // A new page comes with the user's act of opening the window.
    bool m_turn = true;
    bool m_dropLogged = false;
};

} // namespace Hivora
