#pragma once

#include "config/app_config.h"

namespace certnook::cli {

// Process entry: start-up (configuration), log files, then one command from the table.
int Main(int argc, char** argv);

// config.yml read (after the dialogue when it is missing), or a fatal log with the reason.
config::AppConfig LoadConfigOrExit();

}  // namespace certnook::cli
