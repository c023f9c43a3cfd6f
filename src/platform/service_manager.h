#pragma once
// The Windows Service Control Manager: registering a service, removing it, asking after it,
// and running this process as one. POSIX systems have none here (systemd units are files):
// there every call but the reporting ones fails, and service_manager_available() says so.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace certnook::platform {

bool service_manager_available();

struct ServiceDefinition {
    std::string name;
    std::string display_name;
    std::string description;
    std::string command_line;              // the binary path: program and arguments, quoted
    std::vector<std::string> environment;  // "NAME=value" entries the service runs with
};

// An own-process service started at boot, as LocalSystem. Refused when the name is taken.
Status install_service(const ServiceDefinition& service);

// Stops the service when it runs (waiting up to `stop_wait`), then removes it. True when it
// had to be stopped. A service that does not stop in time is removed once it does; that is
// an error here all the same.
Result<bool> uninstall_service(const std::string& name, std::chrono::seconds stop_wait);

enum class ServiceState { kNotInstalled, kStopped, kStartPending, kStopPending, kRunning, kOther };
inline const char* service_state_name(ServiceState state) {
    switch (state) {
        case ServiceState::kNotInstalled:
            return "not installed";
        case ServiceState::kStopped:
            return "stopped";
        case ServiceState::kStartPending:
            return "starting";
        case ServiceState::kStopPending:
            return "stopping";
        case ServiceState::kRunning:
            return "running";
        case ServiceState::kOther:
            break;
    }
    return "paused";
}

struct ServiceInfo {
    ServiceState state = ServiceState::kNotInstalled;
    std::vector<std::string> arguments;  // the binary path split, program first
};
Result<ServiceInfo> query_service(const std::string& name);

// The "NAME=value" entries recorded for the service at its install (empty when none).
Result<std::vector<std::string>> service_environment(const std::string& name);

// Connects to the Service Control Manager as the service `name` and runs `body` on the
// service's own thread, reporting "start pending" meanwhile. A stop or shutdown request is
// reported as "stop pending" and then calls `on_stop` (with the control's name) on a thread
// of its own. An error at once when this process was not started by the manager.
Status run_as_service(const std::string& name, std::function<void()> body,
                      std::function<void(const char* control)> on_stop);

// Tells the manager that the service runs and takes stop requests; nothing outside a service.
void report_service_running();

// Tells the manager that the service has stopped with this exit status (0: cleanly); the
// process ends right after. Nothing outside a service. exit_now calls it.
void report_service_exit(int status);

}  // namespace certnook::platform
