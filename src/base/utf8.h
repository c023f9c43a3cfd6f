#pragma once
#include <cstddef>
#include <string_view>

namespace certnook {

// The UTF-8 sequence at s[i]: its length and code point; length 0 when the bytes there are not
// a valid sequence (overlong forms and surrogates included).
struct Utf8Char {
    size_t length;
    char32_t code;
};
Utf8Char utf8_at(std::string_view s, size_t i);

bool is_valid_utf8(std::string_view s);

}  // namespace certnook
