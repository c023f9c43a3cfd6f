#pragma once
// Which of the account's zones holds a name, and the name relative to it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace certnook::dns {

// Lower case, without a trailing dot.
std::string normalize_name(std::string_view name);

struct ZoneMatch {
    std::string zone;  // normalized
    std::string rr;    // relative record name, "@" at the apex
};

// The longest zone that equals `fqdn` or ends with "." + zone; nullopt when none does.
std::optional<ZoneMatch> match_zone(const std::vector<std::string>& zones, std::string_view fqdn);

}  // namespace certnook::dns
