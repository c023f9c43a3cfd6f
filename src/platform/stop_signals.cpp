/*
 * Blocks SIGHUP, SIGTERM and SIGINT in the calling thread, then leaves a detached thread to
 * collect them one by one with sigwait and hand each to the callback.
 */
#include "platform/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace certnook::platform {

void watch_service_signals(std::function<void(ServiceSignal, const char* name)> on_signal) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGHUP, SIGTERM, SIGINT}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The lambda owns its set and callback, since this function returns while the detached thread
    // runs on.
    std::thread([set, on_signal = std::move(on_signal)] {
        while (true) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            if (sig == SIGHUP)
                on_signal(ServiceSignal::kReload, "SIGHUP");
            else
                on_signal(ServiceSignal::kStop, sig == SIGTERM ? "SIGTERM" : "SIGINT");
        }
    }).detach();
}

}  // namespace certnook::platform
