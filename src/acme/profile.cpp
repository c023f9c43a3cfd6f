/*
 * Picks the ACME profile for an entry's orders, the entry's own setting first, and checks it
 * against the profiles listed in the CA's directory.
 */
#include "acme/profile.h"

#include <vector>

#include "base/strings.h"
#include "config/env_lookup.h"

namespace certnook::acme {

std::string order_profile(const config::Domain& domain) {
    if (!domain.Profile.empty()) return domain.Profile;
    return config::env_or_file("CERTNOOK_ACME_PROFILE").value_or("");
}

Status check_profile(const Directory& directory, const std::string& entry,
                     const std::string& profile) {
    // An empty profile leaves the choice to the CA, so there is nothing to look up.
    if (profile.empty()) return {};
    if (directory.profiles && directory.profiles->contains(profile)) return {};
    std::string offered = "the CA offers no profiles";
    // A missing list and an empty one both keep the text above, which avoids an empty enumeration
    // in the error.
    if (directory.profiles && !directory.profiles->empty()) {
        std::vector<std::string> names;
        for (const auto& [name, about] : *directory.profiles) names.push_back(name);
        offered = "the CA offers " + join(names, ", ");
    }
    return fail(strprintf("entry %s asks for the ACME profile \"%s\", which the CA does not "
                          "offer (%s)",
                          entry.c_str(), profile.c_str(), offered.c_str()));
}

}  // namespace certnook::acme
