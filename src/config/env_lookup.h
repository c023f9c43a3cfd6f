#pragma once
// Environment settings with a "_FILE" form: NAME's value, or else the content of the file
// named by NAME_FILE (one final line feed removed). Shared by every environment setting.
#include <optional>
#include <string>

#include "base/result.h"

namespace certnook::config {

// NAME when non-empty; else the content of the file named by NAME_FILE when that is set and
// non-empty. A NAME_FILE that cannot be read logs "Failed to read the file %s (defined by env
// var %s): %s" and gives nullopt, as does an empty result.
std::optional<std::string> env_or_file(const std::string& name);

// env_or_file parsed as a decimal integer (optional sign and digits); nullopt when absent or
// not such a number.
std::optional<long long> env_int(const std::string& name);

// A whole number within [low, high] from env_or_file; `fallback` when unset. A value that is
// set but unusable is an error: "Invalid NAME: VALUE (want a whole number UNIT, LOW to HIGH)".
Result<long long> env_bounded_int(const char* name, long long low, long long high,
                                  long long fallback, const char* unit = "");

// env_or_file read as a truth word ("1", "t", "T", "TRUE", "true", "True"); false when absent.
bool env_bool(const std::string& name);

}  // namespace certnook::config
