/*
 * Reads, changes and lists the process's environment through the C library, and tests listed
 * entries by plain text comparison.
 */
#include "platform/env.h"

#include <cstdlib>

extern char** environ;

namespace certnook::platform {

std::optional<std::string> get_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

void set_env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

void unset_env(const std::string& name) {
    ::unsetenv(name.c_str());
}

std::vector<std::string> environment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

bool is_env_entry_named(const std::string& entry, const std::string& name) {
    // A longer entry must go on with '=' right after the name: for PATH, "PATH=/bin" and "PATH"
    // match, "PATHEXT=x" does not.
    return entry.compare(0, name.size(), name) == 0 &&
           (entry.size() == name.size() || entry[name.size()] == '=');
}

}  // namespace certnook::platform
