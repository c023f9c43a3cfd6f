#include "cli/commands.h"
#include "http/api_task.h"
#include "log/log.h"

namespace certnook::cli {

// Until the full service lands, service mode runs the HTTP API alone; the other words say so.
void doTask(const CommandContext& ctx) {
    http::ServeApiOnly(ctx.config);
}
void daemonStart(const CommandContext&) {
    log::fatal("Background start is not available in this build");
}
void daemonStatus(const CommandContext&) {
    log::fatal("status is not available in this build");
}
void daemonStop(const CommandContext&) {
    log::fatal("stop is not available in this build");
}
void daemonCommand(const CommandContext&) {
    log::fatal("-s is not available in this build");
}

}  // namespace certnook::cli
