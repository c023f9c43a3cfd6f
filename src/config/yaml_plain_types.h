#pragma once
#include <string_view>

namespace certnook::config {

// Plain texts that a YAML reader resolves to null, a truth value, a number or a time, so the
// writer must quote them. Scans once, without recursion, however long the text.
bool reads_as_other_type(std::string_view s);

}  // namespace certnook::config
