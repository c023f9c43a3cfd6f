#pragma once
// What every command receives: the loaded configuration (empty for commands that need none), the command line and the log files.
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "config/app_config.h"

namespace certnook::cli {

struct CommandContext {
    const config::AppConfig& config;
    std::vector<std::string> args;  // the whole command line, program name first
    int out_log_fd = -1;            // log/out.log, -1 when it could not be opened
    int err_log_fd = -1;            // log/err.log, -1 when it could not be opened
    CommandLine line;               // the options beside the arguments
};

}  // namespace certnook::cli
