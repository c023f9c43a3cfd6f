#pragma once
// certnook-fetch as a whole: options, public key, then one of fetch (once or --every), --list
// and --refresh. Returns the exit status: 0 done, 1 failed, 2 unusable command line.
#include <string>
#include <vector>

namespace certnook::fetch {

int RunFetch(const std::vector<std::string>& args);

}  // namespace certnook::fetch
