#pragma once
// Start-up of every run: the configuration file's path from the environment, the first-run
// dialogue when the file is missing, and the loaded record. Failures come back with the text
// the command layer logs before it ends the process.
#include <string>

#include "base/result.h"
#include "config/app_config.h"

namespace certnook::config {

struct EnvConf {
    std::string ConfFile;  // "config.yml" unless CERTNOOK_CONF_FILE(_FILE) names another
};

EnvConf InitRuntimeConf();
// Creates the file through the dialogue when it does not exist.
Status InitConfig(const EnvConf& env);
// Writes a new configuration file, owner-only, as the dialogue does; refuses when anything is
// already at `path`.
Status WriteNewConfig(const std::string& path, const AppConfig& config);
// InitConfig, then the parsed file.
Result<AppConfig> ReadConfig(const EnvConf& env);
// The parsed file, never the dialogue: a missing file is an error (a reload reads this way).
Result<AppConfig> ReadExistingConfig(const EnvConf& env);

}  // namespace certnook::config
