#pragma once

// What the community window's views share, for the engine this build uses (HIVORA_WEB_ENGINE in CMake).
#ifdef HIVORA_WEBENGINE
#include "browser/webengine/browserengine.h"
#else
#include "browser/webkit/browserengine.h"
#endif
