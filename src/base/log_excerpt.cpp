/*
 * Walks the text one UTF-8 character at a time and copies, blanks or escapes each.
 */
#include "base/log_excerpt.h"

#include "base/utf8.h"

namespace certnook {
namespace {

void append_hex(std::string& out, std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Unsigned, since a negative char would index outside kHex; byte 0x1b becomes \x1b.
    for (unsigned char c : bytes) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
}

}  // namespace

std::string log_excerpt(std::string_view text, size_t max_bytes) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        Utf8Char ch = utf8_at(text, i);
        // A broken sequence is taken byte by byte; a whole one only if it fits.
        size_t n = ch.length == 0 ? 1 : ch.length;
        // The limit counts bytes read, not written: 64 control bytes give 256 characters.
        if (i + n > max_bytes) break;
        std::string_view bytes = text.substr(i, n);
        if (ch.code == '\t' || ch.code == '\n' || ch.code == '\r')
            out += ' ';
        else if (ch.length == 0 || ch.code < 0x20 || (ch.code >= 0x7f && ch.code < 0xa0))
            append_hex(out, bytes);
        else
            out += bytes;
        i += n;
    }
    return out;
}

}  // namespace certnook
