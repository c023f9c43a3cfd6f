#pragma once
// The renewal loop's view of an entry: are its directory and three files there?
#include <string>

#include "config/app_config.h"

namespace certnook::store {

// False only when examining dir/file says that nothing exists there; a directory of that name,
// or a path that cannot be examined, counts as present (the later read decides).
bool ExistFile(const std::string& dir, const std::string& file);

// True when the entry directory and fullchain.pem, privkey.pem and info.json are present;
// otherwise logs the first missing item, in that order, and returns false.
bool ValidExist(const std::string& entry_dir, const config::Domain& domain);

}  // namespace certnook::store
