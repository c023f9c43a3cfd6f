/*
 * Decodes UTF-8 one sequence at a time: utf8_at checks and decodes the bytes at an index, which
 * must lie inside the text, and is_valid_utf8 steps on by each length until one is 0.
 */
#include "base/utf8.h"

namespace certnook {

Utf8Char utf8_at(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return {1, c};
    size_t n;
    char32_t min;
    char32_t cp;
    if ((c & 0xE0) == 0xC0) {
        n = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return {0, 0};
    }
    if (i + n > s.size()) return {0, 0};
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // C0 80 has a two-byte shape but decodes to 0, below min 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {n, cp};
}

bool is_valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_at(s, i).length;
        if (n == 0) return false;
        i += n;
    }
    return true;
}

}  // namespace certnook
