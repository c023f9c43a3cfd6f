#pragma once
// Host names as the order carries them: ASCII (IDNA 2008 with the UTS #46 mapping), wildcards
// kept, duplicates dropped.
#include <string>
#include <vector>

#include "base/result.h"

namespace certnook::acme {

// The ASCII form of one host name ("*." prefix kept); an error for a name that has none.
Result<std::string> to_ascii(const std::string& host);

// The names of an order in the order given. A name without an ASCII form is dropped with an
// info line; no names left is the error "no domains to obtain a certificate for".
Result<std::vector<std::string>> order_names(const std::vector<std::string>& hosts);

}  // namespace certnook::acme
