/*
 * Defines the logging categories the header declares, each with QtWarningMsg as the lowest level
 * enabled by default.
 */
#include "logging.h"

namespace Hivora
{
Q_LOGGING_CATEGORY(lcPlugin, "hivora.plugin", QtWarningMsg)
Q_LOGGING_CATEGORY(lcBrowser, "hivora.browser", QtWarningMsg)
Q_LOGGING_CATEGORY(lcNetwork, "hivora.network", QtWarningMsg)
Q_LOGGING_CATEGORY(lcTransfer, "hivora.transfer", QtWarningMsg)
Q_LOGGING_CATEGORY(lcSplash, "hivora.splash", QtWarningMsg)
} // namespace Hivora
