#pragma once

// Fixed values and texts of the community window, spelled once.
namespace Hivora::BrowserConstants
{

const int WindowWidth = 1100;
const int WindowHeight = 800;
// The repaint nudge's timer.
const int RedrawInterval = 500;

// Navigation: a community address (or this one) stays in the window...
const char AboutBlank[] = "about:blank";
// ...unless it is in one of these sections of the site.
const char *const OutsideSections[] = {"/tutorials/", "/forum/", "/showcase/turntable/"};
// Redirect hops a page remembers the start of (it starts over beyond that).
const int RememberedRedirects = 64;
// The only schemes handed to the desktop browser.
const char *const DesktopSchemes[] = {"http", "https", "mailto"};
// Addresses a page load may hand to the desktop browser (one for each click of the user's).
const int DesktopLaunchesPerLoad = 5;
const char DesktopLaunchesDropped[] = "A page asks for more desktop browser windows than one a click and 5 a page "
                                      "load; the rest of this page load's are dropped.";

// WebKit's "Frame load interrupted by policy change", which follows every hand-off through
// unsupportedContent.
const int FrameLoadInterruptedByPolicyChange = 102;

// The window's place on the screen. Where the window was left: the frame's position and the client area's size, in the
// plug-in's settings group.
const char WindowGeometryKey[] = "WindowGeometry";
// A saved place is used again only when this much of the window's top edge lies on a screen,
// enough to grab the title bar by.
const int TitleBarGrabWidth = 100;
const int TitleBarGrabHeight = 20;
// A first window that would be shorter than this below the host's menu bar goes to the top of
// the screen instead.
const int MinimumPlacedHeight = 300;

// A main-frame load whose request has had no answer for this long is stopped for the local
// error page.
const int LoadTimeout = 30000;
// How long WebEngine's failed load waits for the engine to say it was a download instead,
// before the local error page is shown.
const int DownloadDecisionWait = 1000;
// How long WebEngine's failed load waits for its address to be asked again, to tell what failed.
const int LoadFailureProbeTimeout = 10000;

} // namespace Hivora::BrowserConstants
