#pragma once
#include <optional>
#include <string>
#include <vector>

namespace certnook::platform {

// The variable's value, or nullopt when unset.
std::optional<std::string> get_env(const char* name);
// The whole environment as "NAME=value" texts.
std::vector<std::string> environment();
// Whether an environment entry ("NAME=value", or a bare "NAME") is the variable `name`:
// compared exactly on POSIX, without regard to letter case on Windows.
bool is_env_entry_named(const std::string& entry, const std::string& name);

}  // namespace certnook::platform
