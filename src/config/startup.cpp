#include "config/startup.h"

#include "log/log.h"

namespace certnook::config {

EnvConf InitRuntimeConf() { return EnvConf{"config.yml"}; }
void InitConfig(const EnvConf&) {}
AppConfig ReadConfig(const EnvConf& env) {
    InitConfig(env);
    return AppConfig{};
}

}  // namespace certnook::config
