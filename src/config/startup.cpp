/*
 * Finds the configuration file and loads it, creating it first when it is missing. InitRuntimeConf
 * supplies the path; ReadConfig then runs InitConfig before ReadExistingConfig, while a caller
 * that must not start the dialogue uses ReadExistingConfig directly. Errors travel back as values,
 * and the first one ends the chain.
 */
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

Status InitConfig(const EnvConf& env) {
    // Only a definite "does not exist" starts the dialogue; any other answer leaves the
    // reading step to report what it finds.
    if (platform::path_state(env.ConfFile) != platform::PathState::kMissing) return {};
    log::info("配置文件不存在，自动创建默认配置文件");
    auto fresh = readNewConf(env.ConfFile);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    return WriteNewConfig(env.ConfFile, *fresh);
}

Status WriteNewConfig(const std::string& path, const AppConfig& config) {
    // InitConfig checks the same state, but the dialogue runs in between and this function can
    // also be called on its own. Any state other than kMissing refuses the write.
    if (platform::path_state(path) != platform::PathState::kMissing)
        return fail(path + " already exists; it is left as it is");
    // The whole text is built before the file is touched, so a record that to_yaml refuses leaves
    // no file behind.
    auto text = to_yaml(config);
    if (!text) return fail(path + ": " + text.error().message);
    return platform::write_file(path, *text, 0600);
}

Result<AppConfig> ReadConfig(const EnvConf& env) {
    if (auto made = InitConfig(env); !made) return std::unexpected(std::move(made.error()));
    return ReadExistingConfig(env);
}

Result<AppConfig> ReadExistingConfig(const EnvConf& env) {
    auto text = platform::read_file(env.ConfFile);
    if (!text) return std::unexpected(std::move(text.error()));
    auto parsed = parse_config_yaml(*text);
    if (!parsed) return fail(env.ConfFile + ": " + parsed.error().message);
    return parsed;
}

}  // namespace certnook::config
