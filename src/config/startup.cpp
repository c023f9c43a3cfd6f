#include "config/startup.h"

#include "config/dialogue.h"
#include "config/env_lookup.h"
#include "config/yaml_form.h"
#include "log/log.h"
#include "platform/fs.h"

namespace certnook::config {

EnvConf InitRuntimeConf() {
    auto path = env_or_file("CERTNOOK_CONF_FILE");
    return EnvConf{path ? *path : "config.yml"};
}

void InitConfig(const EnvConf& env) {
    // Only a definite "does not exist" starts the dialogue; any other answer leaves the
    // reading step to report what it finds.
    if (platform::path_state(env.ConfFile) != platform::PathState::kMissing) return;
    log::info("配置文件不存在，自动创建默认配置文件");
    AppConfig fresh = readNewConf(env.ConfFile);
    auto text = to_yaml(fresh);
    if (!text) log::fatalf("%s: %s", env.ConfFile.c_str(), text.error().message.c_str());
    if (auto st = platform::write_file(env.ConfFile, *text, 0600); !st)
        log::fatal(st.error().message);
}

AppConfig ReadConfig(const EnvConf& env) {
    InitConfig(env);
    auto text = platform::read_file(env.ConfFile);
    if (!text) log::fatal(text.error().message);
    auto parsed = parse_config_yaml(*text);
    if (!parsed) log::fatalf("%s: %s", env.ConfFile.c_str(), parsed.error().message.c_str());
    return std::move(*parsed);
}

}  // namespace certnook::config
