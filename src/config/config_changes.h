#pragma once
// What a new configuration changes against the running one, in words for the log and for the
// sender of a reload. Names only: no secret reaches the text.
#include <string>
#include <vector>

#include "config/app_config.h"

namespace certnook::config {

struct ConfigChanges {
    std::vector<std::string> added, removed, changed;  // entry names, in file order
    bool key_replaced = false;       // the API key pair
    bool provider_changed = false;   // `use` or a provider's credentials
    bool certdir_changed = false;
    bool clients_changed = false;    // `api: clients:`

    bool any() const;
};

// Entries are matched by name (the first of a name counts); an entry has changed when its
// e-mail address, host names or profile differ.
ConfigChanges compare_configs(const AppConfig& before, const AppConfig& after);

// "entries added: c; entries removed: b; entries changed: a; API key replaced", or
// "nothing changed".
std::string describe(const ConfigChanges& changes);

}  // namespace certnook::config
