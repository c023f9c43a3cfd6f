#pragma once
// Stand-in service mode that runs only the HTTP task, until the full service (control socket,
// renewal loop) takes over doTask.
#include "config/app_config.h"

namespace certnook::http {

[[noreturn]] void ServeApiOnly(const config::AppConfig& config);

}  // namespace certnook::http
