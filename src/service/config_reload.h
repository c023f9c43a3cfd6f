#pragma once
// Reading the configuration file again while the service runs (`certnook -s reload`, SIGHUP).
// A file that reads and checks out replaces the running configuration as one snapshot; one
// that does not changes nothing. Settings from the environment are not read again.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "base/snapshot.h"
#include "config/app_config.h"
#include "config/startup.h"

namespace certnook::service {

class ConfigReload {
  public:
    // Runs after the new configuration is in `current`, with it (for the parts that keep their
    // own state: the API's key, the renewal loop's wake-up).
    using OnReload = std::function<void(const std::shared_ptr<const config::AppConfig>&)>;

    ConfigReload(config::EnvConf env, Snapshot<config::AppConfig>& current, OnReload on_reload);

    // Reads the file. Success: what changed ("entries added: c; API key replaced", or
    // "nothing changed"), also logged. Failure: the reason, also logged; nothing changed.
    // `cause` names who asked, for the log. One reload at a time.
    Result<std::string> Reload(const std::string& cause);

  private:
    Result<config::AppConfig> read_checked(const config::AppConfig& running) const;

    const config::EnvConf env_;
    Snapshot<config::AppConfig>& current_;
    const OnReload on_reload_;
    std::mutex mu_;
};

}  // namespace certnook::service
