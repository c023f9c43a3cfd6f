#pragma once
// Parsing JSON that comes from the network. nlohmann-json parses without recursion, but copies
// of the tree and our own walks over it recurse, so the nesting is bounded before parsing.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace certnook::json {

// Far deeper than any ACME or DNS API answer nests.
inline constexpr size_t kMaxNetworkDepth = 64;

// The parsed value; an error when the text is not JSON or nests deeper than `max_depth`.
Result<nlohmann::json> parse_bounded(std::string_view text, size_t max_depth = kMaxNetworkDepth);

}  // namespace certnook::json
