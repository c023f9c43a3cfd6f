/*
 * Builds JSON text by appending straight to one string, with no tree in between. Keys and values
 * alike pass through before_value(), which writes the comma and line break due in front of them,
 * judging by a stack of open containers and their item counts. Begin and end calls must pair up:
 * the closers read the top of the stack without checking that there is one. Keys and string values
 * share one escaping loop, append_string().
 */
#include "json/writer.h"

#include "base/utf8.h"

namespace certnook::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void append_string(std::string& out, std::string_view s) {
    // The surrounding quotes are added here, so callers pass bare text.
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '<':
                case '>':
                case '&':
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                    break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += kHex[c >> 4];
                        out += kHex[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        size_t n = utf8_at(s, i).length;
        // Length 0 means no valid sequence starts here. Only this one byte is skipped, so a valid
        // character right after it is still kept.
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // U+2028 and U+2029 (E2 80 A8/A9) break JavaScript string literals.
        if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
            // The mask 0xFE clears the lowest bit, so A8 and A9 both pass the test; the last byte
            // then picks the escape.
            out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
}

std::string quote(std::string_view text) {
    std::string out;
    append_string(out, text);
    return out;
}

void Writer::newline() {
    if (indent_ == 0) return;
    out_ += '\n';
    out_.append(stack_.size() * static_cast<size_t>(indent_), ' ');
}

void Writer::before_value() {
    // The key already wrote the comma for its member. In {"a":1,"b":2} key a raises the count to 1
    // without a comma, the value 1 just uses up the flag, and key b finds count 1 and writes the
    // comma.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!stack_.empty()) {
        if (stack_.back().count++ > 0) out_ += ',';
        newline();
    }
}

Writer& Writer::begin_object() {
    before_value();
    out_ += '{';
    stack_.push_back({true, 0});
    return *this;
}

Writer& Writer::end_object() {
    // The count must be read before the pop, and the pop must come before newline(), so that the
    // brace lands at the parent's indentation. An empty object stays {} on one line.
    bool had_members = stack_.back().count > 0;
    stack_.pop_back();
    if (had_members) newline();
    out_ += '}';
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    out_ += '[';
    stack_.push_back({false, 0});
    return *this;
}

Writer& Writer::end_array() {
    bool had_members = stack_.back().count > 0;
    stack_.pop_back();
    if (had_members) newline();
    out_ += ']';
    return *this;
}

Writer& Writer::key(std::string_view name) {
    before_value();
    append_string(out_, name);
    out_ += indent_ ? ": " : ":";
    after_key_ = true;
    return *this;
}

Writer& Writer::string(std::string_view value) {
    before_value();
    append_string(out_, value);
    return *this;
}

Writer& Writer::integer(long long value) {
    before_value();
    out_ += std::to_string(value);
    return *this;
}

Writer& Writer::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

Writer& Writer::raw_number(std::string_view digits) {
    before_value();
    out_ += digits;
    return *this;
}

Writer& Writer::raw(std::string_view json) {
    before_value();
    out_ += json;
    return *this;
}

Writer& Writer::string_list(const std::optional<std::vector<std::string>>& values) {
    if (!values) return null();
    begin_array();
    for (const auto& v : *values) string(v);
    return end_array();
}

}  // namespace certnook::json
