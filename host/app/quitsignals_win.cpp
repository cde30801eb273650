#include "quitsignals.h"

namespace kelvara::app
{

// A Windows host is stopped through its window; there is no terminal signal to turn into a quit.
void InstallQuitSignals(std::function<void()>) {}

} // namespace kelvara::app
