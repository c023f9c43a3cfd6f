#pragma once
// Log lines: "YYYY/MM/DD HH:MM:SS message\n" on standard error, each written whole in one write
// so lines of concurrent tasks never interleave. A multi-line message carries the prefix once.
#include <string>
#include <string_view>

namespace certnook::log {

// The general logger.
void line(std::string_view message);
void linef(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));

// The ACME side's informational form: "[INFO] " before the message.
void info(std::string_view message);
void infof(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));

// Writes the line, then ends the process at once with status 1; nothing is cleaned up.
[[noreturn]] void fatal(std::string_view message);
[[noreturn]] void fatalf(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));

// The text of one log line as written (prefix, message, line feed added when missing).
std::string format_line(std::string_view message);

}  // namespace certnook::log
