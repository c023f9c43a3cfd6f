#pragma once
#include <optional>
#include <string>
#include <vector>

namespace certnook::platform {

// The variable's value, or nullopt when unset.
std::optional<std::string> get_env(const char* name);
// Sets or removes a variable of our own environment, as seen by get_env, by the C library's
// getenv (libraries read it) and by processes we start.
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);
// The whole environment as "NAME=value" texts.
std::vector<std::string> environment();
// Whether an environment entry ("NAME=value", or a bare "NAME") is the variable `name`:
// compared exactly on POSIX, without regard to letter case on Windows.
bool is_env_entry_named(const std::string& entry, const std::string& name);

}  // namespace certnook::platform
