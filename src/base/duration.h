#pragma once
// Durations as people type them in options and the environment.
#include <string>

#include "base/result.h"

namespace certnook {

// "90", "90s", "15m", "12h", "1d": whole seconds above 0, at most a year (366 days).
Result<long long> parse_duration(const std::string& text);

}  // namespace certnook
