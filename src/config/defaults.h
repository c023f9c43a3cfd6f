#pragma once
#include "base/result.h"
#include "config/app_config.h"

namespace certnook::config {

// The example domain of the sample entry and of the dialogue's host question.
inline constexpr const char* kExampleDomain = "example.com";

// The default record with a freshly generated API key pair.
Result<AppConfig> defaultConf();

}  // namespace certnook::config
