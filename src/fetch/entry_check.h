#pragma once
// What a fetched entry must pass before it may replace the files on the receiving machine: the
// answer's encryption carries no integrity check, and a damaged key in the service's store
// would otherwise replace a working one and have the reload hook load it.
#include <ctime>
#include <string>

#include "base/result.h"
#include "store/entry_files.h"

namespace certnook::fetch {

// The chain parses (every certificate of it), the private key parses and belongs to the first
// certificate (the leaf), the leaf is valid at `now`, and, when `installed_chain` holds a
// certificate, the new leaf was not issued before the installed one, unless `force`. The error
// says which check failed.
Status CheckFetchedEntry(const store::EntryFiles& files, const std::string& installed_chain,
                         bool force, std::time_t now);

}  // namespace certnook::fetch
