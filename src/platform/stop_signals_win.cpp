/*
 * Keeps the callback in a function-local static, because a console handler is a plain function
 * with no context argument, and turns three console events into stop requests.
 */
#include "platform/stop_signals.h"

#include <windows.h>

namespace certnook::platform {
namespace {

std::function<void(ServiceSignal, const char*)>& handler() {
    static std::function<void(ServiceSignal, const char*)> on_signal;
    return on_signal;
}

BOOL WINAPI on_console_event(DWORD event) {
    const char* name = event == CTRL_C_EVENT       ? "CTRL_C_EVENT"
                       : event == CTRL_BREAK_EVENT ? "CTRL_BREAK_EVENT"
                       : event == CTRL_CLOSE_EVENT ? "CTRL_CLOSE_EVENT"
                                                   : nullptr;
    // FALSE passes the event on to the next registered handler.
    if (!name || !handler()) return FALSE;
    handler()(ServiceSignal::kStop, name);
    return TRUE;
}

}  // namespace

void watch_service_signals(std::function<void(ServiceSignal, const char* name)> on_signal) {
    // Stored before registration, so that an event arriving at once finds it.
    handler() = std::move(on_signal);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace certnook::platform
