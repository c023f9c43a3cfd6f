#pragma once
// The line a person watching a propagation wait sees after each unsuccessful check.
#include <chrono>
#include <string>

namespace certnook::dns {

// "[fqdn] not yet visible: <why>; next check in 2 s, 48 s left"
std::string NotYetVisibleLine(const std::string& fqdn, const std::string& why,
                              std::chrono::milliseconds next, std::chrono::milliseconds left);

}  // namespace certnook::dns
