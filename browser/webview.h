#pragma once

// The community window's view, for the engine this build uses (HIVORA_WEB_ENGINE in CMake).
#ifdef HIVORA_WEBENGINE
#include "browser/webengine/webview.h"
#else
#include "browser/webkit/webview.h"
#endif
