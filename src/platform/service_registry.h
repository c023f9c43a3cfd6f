#pragma once
// The Windows Service Control Manager's register: adding a service, removing it, asking
// after it. POSIX systems have none here (systemd units are files): there every call fails,
// and service_manager_available() says so.
#include <chrono>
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

}  // namespace certnook::platform
