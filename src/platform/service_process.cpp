/*
 * Without a Service Control Manager, running as a service fails without calling the body, and
 * reports do nothing.
 */
#include "platform/service_process.h"

namespace certnook::platform {

Status run_as_service(const std::string&, std::function<void()>, std::function<void(const char*)>) {
    return fail("this system has no Windows Service Control Manager");
}

void report_service_running() {}

void report_service_exit(int) {}

}  // namespace certnook::platform
