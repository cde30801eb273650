#pragma once

#include <functional>

namespace kelvara::app
{

// Turns the terminal's and the session's requests to stop (SIGINT, SIGTERM on Unix) into a
// call from the event loop, so the host quits as if the user closed it: Shutdown included.
void InstallQuitSignals(std::function<void()> quit);

} // namespace kelvara::app
