#include "stopsignal.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace KelvaraSite
{

namespace
{
std::atomic<bool> requested{false};

extern "C" void onSignal(int)
{
    requested = true;
}
} // namespace

void StopOnTerminationSignals(std::function<void()> stop)
{
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // A signal handler may do next to nothing, so a watcher does the stopping.
    std::thread([stop = std::move(stop)]() {
        while (!requested)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop();
    }).detach();
}

} // namespace KelvaraSite
