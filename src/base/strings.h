#pragma once
#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

namespace certnook {

// printf-style formatting; message templates keep their %s/%d placeholders.
std::string strprintf(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));
std::string vstrprintf(const char* fmt, va_list args);

// Splits at every separator; empty pieces are kept ("a," gives {"a", ""}).
std::vector<std::string> split(std::string_view text, char sep);
// A typed list such as "a.example, *.a.example": pieces trimmed of spaces and tabs, empty
// pieces dropped.
std::vector<std::string> split_list(std::string_view text, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// ASCII letters compared without regard to case (header names, protocol words).
bool equals_ignoring_case(std::string_view a, std::string_view b);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

// Parses a whole decimal integer: optional sign, then digits, nothing else, within int64.
bool parse_int64(std::string_view text, long long& out);

// Reads exactly `n` decimal digits of `text` from `pos` into `out`.
bool parse_fixed_digits(std::string_view text, size_t pos, size_t n, int& out);

// The truth words the environment accepts: "1", "t", "T", "TRUE", "true", "True".
bool parse_bool_word(std::string_view text);

}  // namespace certnook
