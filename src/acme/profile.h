#pragma once
// ACME profiles (the CA's named certificate kinds, listed in the directory's meta.profiles):
// which one an entry's orders ask for, and the check that the CA offers it.
#include <string>

#include "acme/resources.h"
#include "base/result.h"
#include "config/app_config.h"

namespace certnook::acme {

// The entry's `profile`, else CERTNOOK_ACME_PROFILE (or its _FILE form), else "" for the CA's
// default.
std::string order_profile(const config::Domain& domain);

// A profile the directory does not list fails the entry before any account or order exists,
// naming the entry, the profile and the profiles the CA offers (or that it offers none).
// No profile always passes.
Status check_profile(const Directory& directory, const std::string& entry,
                     const std::string& profile);

}  // namespace certnook::acme
