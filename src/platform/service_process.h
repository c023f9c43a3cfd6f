#pragma once
// This process as a Windows service: the dispatcher connection, the control handler and the
// status reports to the Service Control Manager. Outside a service (and on POSIX) the reports
// do nothing and run_as_service fails.
#include <functional>
#include <string>

#include "base/result.h"

namespace certnook::platform {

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
