/*
 * Text helpers that share no state: each works on its arguments alone and gives back a new string,
 * a list or a success flag. strprintf passes its arguments to vstrprintf, and split_list trims and
 * filters what split has cut. The number parsers report bad input by returning false; parse_int64
 * leaves its output untouched then, while parse_fixed_digits may already have overwritten it.
 */
#include "base/strings.h"

#include <charconv>
#include <cstdio>

namespace certnook {

std::string vstrprintf(const char* fmt, va_list args) {
    va_list copy;
    // Measuring uses up an argument list, so it runs on a copy and leaves args for the writing
    // pass.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    // A formatting error (negative) and an empty result (0) both come back as an empty string.
    if (n <= 0) return {};
    // One byte more than the text, for the NUL that vsnprintf writes; the resize below drops it.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), fmt, args);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string strprintf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string out = vstrprintf(fmt, args);
    va_end(args);
    return out;
}

std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t pos = text.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.emplace_back(text.substr(start));
            return parts;
        }
        parts.emplace_back(text.substr(start, pos - start));
        // After a final separator start equals text.size(): find gives npos and substr an empty
        // last piece.
        start = pos + 1;
    }
}

std::vector<std::string> split_list(std::string_view text, char sep) {
    std::vector<std::string> items;
    for (const std::string& piece : split(text, sep)) {
        size_t b = piece.find_first_not_of(" \t");
        if (b == std::string::npos) continue;
        size_t e = piece.find_last_not_of(" \t");
        items.push_back(piece.substr(b, e - b + 1));
    }
    return items;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.starts_with(prefix);
}
bool ends_with(std::string_view text, std::string_view suffix) {
    return text.ends_with(suffix);
}

bool parse_int64(std::string_view text, long long& out) {
    if (text.empty()) return false;
    bool negative = false;
    size_t i = 0;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return false;
    // Without this check "+-5" would lose its plus sign and pass as -5.
    for (size_t j = i; j < text.size(); ++j)
        if (text[j] < '0' || text[j] > '9') return false;
    // from_chars takes a leading '-' but not '+'; parse the digits with the sign attached.
    std::string digits = (negative ? "-" : "") + std::string(text.substr(i));
    long long value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Digits beyond the range of long long end up here, with out not yet written.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return false;
    out = value;
    return true;
}

bool parse_fixed_digits(std::string_view text, size_t pos, size_t n, int& out) {
    if (pos + n > text.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        // "2027" builds up as 2, 20, 202, 2027.
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

bool parse_bool_word(std::string_view text) {
    return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
           text == "True";
}

}  // namespace certnook
