#pragma once
// `certnook init`: the configuration the dialogue would write, from options alone.
#include <string>
#include <vector>

#include "base/result.h"
#include "config/app_config.h"

namespace certnook::config {

// The options' text for `certnook init --help`.
std::string InitUsage();

// The new record: a fresh API key pair, the provider and its credentials, and one entry when
// --name is given. `args` are the words after "init". Each credential option also has a
// "-file" form naming a file that holds the value (one final line end dropped). Nothing is
// asked: a missing or unusable value is an error naming the option. "--help" gives an empty
// record with Use "help".
Result<AppConfig> ParseInitOptions(const std::vector<std::string>& args);

}  // namespace certnook::config
