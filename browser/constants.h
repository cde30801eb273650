#pragma once

// Fixed values and texts of the community window, spelled once.
namespace Hivora::BrowserConstants
{

const int WindowWidth = 1100;
const int WindowHeight = 800;
// The repaint nudge's timer.
const int RedrawInterval = 500;

// Navigation: an address that names one of these stays in the window...
const char AboutBlank[] = "about:blank";
// ...unless it is in one of these sections of the site.
const char *const OutsideSections[] = {"/tutorials/", "/forum/", "/showcase/turntable/"};
// The only schemes handed to the desktop browser.
const char *const DesktopSchemes[] = {"http", "https", "mailto"};

// WebKit's "Frame load interrupted by policy change", which follows every hand-off through
// unsupportedContent.
const int FrameLoadInterruptedByPolicyChange = 102;

} // namespace Hivora::BrowserConstants
