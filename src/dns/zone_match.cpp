/*
 * Finds the longest listed zone that holds a name, comparing both in normalized form so that
 * letter case and trailing dots do not matter.
 */
#include "dns/zone_match.h"

namespace certnook::dns {

std::string normalize_name(std::string_view name) {
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    std::string out(name);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::optional<ZoneMatch> match_zone(const std::vector<std::string>& zones, std::string_view fqdn) {
    std::string name = normalize_name(fqdn);
    std::optional<ZoneMatch> best;
    for (const auto& raw : zones) {
        std::string zone = normalize_name(raw);
        // A zone given as "." normalizes to nothing and is skipped.
        if (zone.empty() || zone.size() > name.size()) continue;
        std::string rr;
        if (name == zone) {
            rr = "@";
        } else if (name.size() > zone.size() + 1 && name.ends_with(zone) &&
                   name[name.size() - zone.size() - 1] == '.') {
            rr = name.substr(0, name.size() - zone.size() - 1);
        } else {
            continue;
        }
        if (!best || zone.size() > best->zone.size()) best = ZoneMatch{zone, rr};
    }
    return best;
}

}  // namespace certnook::dns
