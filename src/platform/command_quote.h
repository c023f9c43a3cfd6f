#pragma once
// Windows command lines as text: how one argument is quoted so that CommandLineToArgvW and the
// C runtime split it out again unchanged. Plain string work, the same on every system, so the
// rules are tested on Linux too.
#include <string>
#include <string_view>
#include <vector>

namespace certnook::platform {

// Quotes only when needed (empty, blanks or a quote inside); backslashes are doubled only
// before a quote, the closing one included.
std::string quote_argument(std::string_view arg);

// The program, first on a command line: always in quotes. Its own rules have no escapes, so a
// path with a quote in it (which Windows does not allow) cannot be written; empty then.
std::string quote_program(std::string_view path);

// quote_program(args[0]), then each later argument quoted, separated by blanks; empty when the
// program cannot be quoted.
std::string join_command_line(const std::vector<std::string>& args);

}  // namespace certnook::platform
