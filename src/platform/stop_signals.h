#pragma once
// The service's signals, taken on a task of their own instead of ending the process where it
// stands: SIGHUP asks for a reload, SIGTERM and SIGINT for a stop. On Windows the console's
// Ctrl-C, Ctrl-Break and close events stand for the stop; there is no reload signal.
#include <functional>

namespace certnook::platform {

enum class ServiceSignal { kReload, kStop };

// Call before any other thread starts: on POSIX the signals are blocked for this thread and
// every thread it starts later, and one watching thread takes them with sigwait. `on_signal`
// runs on that thread (or the system's handler thread on Windows) with the signal's name.
void watch_service_signals(std::function<void(ServiceSignal, const char* name)> on_signal);

}  // namespace certnook::platform
