// A module whose registration record has no initializer.
#include <kelvara/plugin.h>

namespace
{
const kelvara::Plugin s_record(QStringLiteral("NoInitializer"), QStringLiteral("No Initializer"),
                               QStringLiteral("Tests"), QStringLiteral("https://example.invalid"),
                               QStringLiteral(__DATE__ " " __TIME__), nullptr);
} // namespace
