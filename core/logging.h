#pragma once

#include <QLoggingCategory>

// One category per subsystem. Debug output is off unless QT_LOGGING_RULES turns it on,
// for instance QT_LOGGING_RULES="hivora.*.debug=true"; warnings always show.
namespace Hivora
{
Q_DECLARE_LOGGING_CATEGORY(lcPlugin)
Q_DECLARE_LOGGING_CATEGORY(lcBrowser)
Q_DECLARE_LOGGING_CATEGORY(lcNetwork)
Q_DECLARE_LOGGING_CATEGORY(lcTransfer)
Q_DECLARE_LOGGING_CATEGORY(lcSplash)
} // namespace Hivora
