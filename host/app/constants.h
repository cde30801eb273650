#pragma once

// Fixed texts of the host application, spelled once.
namespace kelvara::app::Constants
{

const char OrganizationName[] = "Vantrel";
const char ApplicationName[] = "Kelvara";
const char MainWindowTitle[] = "Kelvara";

// The window plug-in that --open-community opens.
const char CommunityPluginName[] = "Hivora";

// Folders of the installation (the parent of bin/).
const char PluginsFolder[] = "plugins";

// The host shows the plug-in's splash picture of the running version from here.
const char SplashFolder[] = "/KelvaraCommunity/splash/";
const char SplashFile[] = "/splashScreen.png";
const int SplashMilliseconds = 1500;
// The largest splash picture the host decodes, by the size its header declares.
const int SplashMaxSide = 8192;
const long long SplashMaxPixels = 64LL << 20;

// The preference group of folders.
const char PathsGroup[] = "Paths";

// Mesh files offered by Create > Mesh and asked for at start-up.
const char MeshNameFilter[] = "*.obj";

// "BUSY/PERIOD" milliseconds of load on the GUI thread when --busy is not given.
const char BusyVariable[] = "KELVARA_BUSY";

// Host-side steps go to the host-call log under this call name.
const char HostLogCall[] = "Host";

} // namespace kelvara::app::Constants
