#include "service/config_reload.h"

#include "config/answer_checks.h"
#include "config/config_changes.h"
#include "dns/provider_choice.h"
#include "log/log.h"

namespace certnook::service {

ConfigReload::ConfigReload(config::EnvConf env, Snapshot<config::AppConfig>& current,
                           OnReload on_reload)
    : env_(std::move(env)), current_(current), on_reload_(std::move(on_reload)) {}

Result<config::AppConfig> ConfigReload::read_checked(const config::AppConfig& running) const {
    auto next = config::ReadExistingConfig(env_);
    if (!next) return next;
    // A pair that is not one would leave every client without a usable token; at start the
    // same file is only warned about, but here the running pair can stay.
    if (next->Encrypt.PriKey != running.Encrypt.PriKey ||
        next->Encrypt.PubKey != running.Encrypt.PubKey) {
        if (auto pair = config::check_key_pair(next->Encrypt.PriKey, next->Encrypt.PubKey);
            !pair)
            return fail(env_.ConfFile + ": encrypt: " + pair.error().message);
    }
    return next;
}

Result<std::string> ConfigReload::Reload(const std::string& cause) {
    std::lock_guard lock(mu_);
    const auto running = current_.load();
    auto next = read_checked(*running);
    if (!next) {
        log::linef("[ERROR] Reload (%s) refused, the configuration stays as it was: %s",
                   cause.c_str(), next.error().message.c_str());
        return std::unexpected(next.error());
    }
    const config::ConfigChanges changes = config::compare_configs(*running, *next);
    // The store stays where it is until the next start.
    next->CertDir = running->CertDir;
    if (auto warning = dns::unknown_use_warning(next->Use); !warning.empty()) log::line(warning);
    auto published = std::make_shared<const config::AppConfig>(std::move(*next));
    current_.store(published);
    if (on_reload_) on_reload_(published);
    std::string text = config::describe(changes);
    log::linef("Configuration reloaded (%s): %s", cause.c_str(), text.c_str());
    return text;
}

}  // namespace certnook::service
