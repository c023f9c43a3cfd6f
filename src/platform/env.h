#pragma once
#include <optional>
#include <string>
#include <vector>

namespace certnook::platform {

// The variable's value, or nullopt when unset.
std::optional<std::string> get_env(const char* name);
// The whole environment as "NAME=value" texts.
std::vector<std::string> environment();

}  // namespace certnook::platform
