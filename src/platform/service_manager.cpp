/*
 * Answers the service calls where there is no Service Control Manager: installing, uninstalling
 * and running fail with one shared error, while the two queries succeed with empty results and the
 * reports do nothing.
 */
#include "platform/service_manager.h"

namespace certnook::platform {
namespace {

Status none() {
    return fail("this system has no Windows Service Control Manager");
}

}  // namespace

bool service_manager_available() {
    return false;
}

Status install_service(const ServiceDefinition&) {
    return none();
}

Result<bool> uninstall_service(const std::string&, std::chrono::seconds) {
    return std::unexpected(none().error());
}

// The default state is kNotInstalled, so callers get an answer, not an error.
Result<ServiceInfo> query_service(const std::string&) {
    return ServiceInfo{};
}

Result<std::vector<std::string>> service_environment(const std::string&) {
    return std::vector<std::string>();
}

Status run_as_service(const std::string&, std::function<void()>, std::function<void(const char*)>) {
    return none();
}

void report_service_running() {}

void report_service_exit(int) {}

}  // namespace certnook::platform
