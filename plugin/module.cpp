// The module's only entry: the registration record, constructed while the library loads.
#include "core/constants.h"
#include "hivoraplugin.h"

#include <kelvara/plugin.h>

namespace
{
// __DATE__ is "May  6 2011": the month, the day padded with a blank, the year.
const QString s_buildTime = QStringLiteral(__DATE__ " " __TIME__);

const kelvara::Plugin s_registration(QLatin1String(Hivora::Constants::PluginTitle),
                                     QLatin1String(Hivora::Constants::PluginTitle),
                                     QLatin1String(Hivora::Constants::Author),
                                     QLatin1String(Hivora::Constants::WebAddress), s_buildTime,
                                     &Hivora::InitializePlugin);
} // namespace
