#pragma once
// Start-up of every run: the configuration file's path from the environment, the first-run
// dialogue when the file is missing, and the loaded record. Failures are fatal logs.
#include <string>

#include "config/app_config.h"

namespace certnook::config {

struct EnvConf {
    std::string ConfFile;  // "config.yml" unless CERTNOOK_CONF_FILE(_FILE) names another
};

EnvConf InitRuntimeConf();
// Creates the file through the dialogue when it does not exist.
void InitConfig(const EnvConf& env);
// InitConfig, then the parsed file.
AppConfig ReadConfig(const EnvConf& env);

}  // namespace certnook::config
