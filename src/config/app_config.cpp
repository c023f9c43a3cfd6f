/*
 * Finds a domain entry by linear search and hands out a copy, not a reference.
 */
#include "config/app_config.h"

namespace certnook::config {

std::optional<Domain> AppConfig::FindDomain(const std::string& name) const {
    if (!Domains) return std::nullopt;
    for (const auto& d : *Domains)
        if (d.Name == name) return d;
    return std::nullopt;
}

}  // namespace certnook::config
