#pragma once

#include <functional>

namespace KelvaraSite
{

// Call before any other thread starts: from then on an interrupt or termination request
// runs the callback once, on a thread of its own, instead of killing the process.
void StopOnTerminationSignals(std::function<void()> stop);

} // namespace KelvaraSite
