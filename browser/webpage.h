#pragma once

// The community window's page, for the engine this build uses (HIVORA_WEB_ENGINE in CMake).
#ifdef HIVORA_WEBENGINE
#include "browser/webengine/webpage.h"
#else
#include "browser/webkit/webpage.h"
#endif
