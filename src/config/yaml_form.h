#pragma once
// The configuration file's YAML form: reading with the exact-key rules, and the written form
// (4-space indentation, quoting only where a plain value would read back as something else).
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/app_config.h"

namespace certnook::config {

// Parses a configuration document. Unknown keys are ignored; any scalar is taken as its text
// and null as ""; a value of the wrong shape, a repeated key, an alias to an enclosing node or
// a syntax error is an error.
Result<AppConfig> parse_config_yaml(std::string_view text);

// The written form; every text must be UTF-8 (the only error).
Result<std::string> to_yaml(const AppConfig& config);

// How a text is written as a YAML value: bare, '...', "..." or a literal block. Exposed for tests.
enum class ScalarStyle { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral };
ScalarStyle scalar_style(std::string_view text);

}  // namespace certnook::config
