/*
 * Answers for systems without a service manager: installing and removing fail with one shared
 * message, while the two queries succeed, reporting a service that is not installed and an empty
 * environment list.
 */
#include "platform/service_registry.h"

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

Result<ServiceInfo> query_service(const std::string&) {
    return ServiceInfo{};
}

Result<std::vector<std::string>> service_environment(const std::string&) {
    return std::vector<std::string>();
}

}  // namespace certnook::platform
