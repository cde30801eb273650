// A shared library that constructs no registration record.
#include <kelvara/kernel.h>

namespace
{
struct Noise {
    Noise() { kelvara::Kernel()->SetStatus(0, QStringLiteral("NoRecord: loaded")); }
} s_noise;
} // namespace
