/*
 * Runs the process as a Windows service around one shared record. run_as_service fills the record
 * and blocks in the dispatcher, which starts service_main on another thread; that registers the
 * control handler, stores the status handle, reports "start pending" and runs the body. Status
 * changes pass through report, which does nothing until the handle is stored.
 */
#include "platform/service_process.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "platform/win_api.h"

namespace certnook::platform {
namespace {

using win::widen;

struct Running {
    std::wstring name;
    std::function<void()> body;
    std::function<void(const char*)> on_stop;
    std::atomic<SERVICE_STATUS_HANDLE> handle{nullptr};
    std::mutex mu;                  // one status report at a time, in order
    DWORD state = SERVICE_STOPPED;  // the last one reported, under mu
    DWORD checkpoint = 0;
};

Running& running() {
    static Running r;
    return r;
}

// One report; after "stopped" nothing more, and "running" never follows a stop request.
void report(DWORD state, DWORD exit_code = NO_ERROR, DWORD specific = 0, DWORD wait_ms = 0) {
    Running& r = running();
    SERVICE_STATUS_HANDLE h = r.handle.load();
    if (!h) return;
    std::lock_guard<std::mutex> guard(r.mu);
    // The state begins as SERVICE_STOPPED, so only "start pending" gets through at first. Later
    // this drops the second "stopped", when the body returns after report_service_exit.
    if (r.state == SERVICE_STOPPED && state != SERVICE_START_PENDING) return;
    if (state == SERVICE_RUNNING && r.state == SERVICE_STOP_PENDING) return;
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = exit_code;
    status.dwServiceSpecificExitCode = specific;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    // The counter is kept between pending reports: "start pending" sends 1, "running" sends 0, and
    // a following "stop pending" sends 2.
    status.dwCheckPoint = pending ? ++r.checkpoint : 0;
    status.dwWaitHint = wait_ms;
    r.state = state;
    SetServiceStatus(h, &status);
}

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
    const char* name = control == SERVICE_CONTROL_STOP       ? "SERVICE_CONTROL_STOP"
                       : control == SERVICE_CONTROL_SHUTDOWN ? "SERVICE_CONTROL_SHUTDOWN"
                                                             : nullptr;
    if (control == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;
    if (!name) return ERROR_CALL_NOT_IMPLEMENTED;
    Running& r = running();
    {
        // The block ends before report is called, since report locks the same non-recursive mutex.
        std::lock_guard<std::mutex> guard(r.mu);
        // A stop already under way is acknowledged without calling on_stop again.
        if (r.state == SERVICE_STOP_PENDING || r.state == SERVICE_STOPPED) return NO_ERROR;
    }
    report(SERVICE_STOP_PENDING, NO_ERROR, 0, 10000);
    // Off the dispatcher's thread: the stop ends the process after reporting "stopped", and
    // that report does not complete from inside the handler (Wine waits for ever).
    std::thread([name] { running().on_stop(name); }).detach();
    return NO_ERROR;
}

void WINAPI service_main(DWORD, LPWSTR*) {
    Running& r = running();
    SERVICE_STATUS_HANDLE h =
        RegisterServiceCtrlHandlerExW(r.name.c_str(), control_handler, nullptr);
    if (!h) return;
    r.handle.store(h);
    report(SERVICE_START_PENDING, NO_ERROR, 0, 30000);
    r.body();
    report(SERVICE_STOPPED);
}

}  // namespace

Status run_as_service(const std::string& name, std::function<void()> body,
                      std::function<void(const char*)> on_stop) {
    Running& r = running();
    r.name = widen(name);
    r.body = std::move(body);
    r.on_stop = std::move(on_stop);
    // The table points into r.name, which must stay unchanged while the dispatcher runs; the
    // record is static, so it outlives the call.
    SERVICE_TABLE_ENTRYW table[] = {{r.name.data(), service_main}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(table)) return {};
    if (GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
        return fail("this process was not started by the Service Control Manager");
    return fail(win::last_error("StartServiceCtrlDispatcher"));
}

void report_service_running() {
    report(SERVICE_RUNNING);
}

void report_service_exit(int status) {
    // A status such as 3 travels in the service-specific field, which the manager reads only when
    // the Win32 code is ERROR_SERVICE_SPECIFIC_ERROR.
    if (status == 0)
        report(SERVICE_STOPPED);
    else
        report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, static_cast<DWORD>(status));
}

}  // namespace certnook::platform
