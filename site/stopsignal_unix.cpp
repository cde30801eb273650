#include "stopsignal.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace KelvaraSite
{

void StopOnTerminationSignals(std::function<void()> stop)
{
    // Blocked here, the signals stay blocked in every thread started later, so only the
    // waiting thread below ever takes them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, stop = std::move(stop)]() {
        int received = 0;
        if (sigwait(&set, &received) == 0)
            stop();
    }).detach();
}

} // namespace KelvaraSite
