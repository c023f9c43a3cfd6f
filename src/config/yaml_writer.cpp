#include <regex>

#include "config/yaml_form.h"

namespace certnook::config {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Plain texts that a YAML reader resolves to null, a truth value, a number or a time.
bool reads_as_other_type(std::string_view s) {
    static const char* const kWords[] = {
        "~",     "null",  "Null",  "NULL",  "true",  "True", "TRUE", "false", "False", "FALSE",
        "y",     "Y",     "yes",   "Yes",   "YES",   "n",    "N",    "no",    "No",    "NO",
        "on",    "On",    "ON",    "off",   "Off",   "OFF",  ".inf", ".Inf",  ".INF",  "+.inf",
        "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"};
    for (const char* w : kWords)
        if (s == w) return true;
    if (s.empty()) return true;
    const std::string text(s);
    // Integers in any base a reader accepts (with "_" separators), floats, sexagesimal numbers.
    static const std::regex kNumber(
        R"(^[-+]?(0b[01_]+|0o?[0-7_]+|0x[0-9a-fA-F_]+|[0-9][0-9_]*)$)"
        R"(|^[-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?$)"
        R"(|^[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?$)");
    static const std::regex kTime(
        R"(^[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt ]|[ \t]+)?([0-9]{1,2}:[0-9]{2}:[0-9]{2}.*)?$)");
    if ((is_digit(s[0]) || s[0] == '-' || s[0] == '+' || s[0] == '.') &&
        std::regex_match(text, kNumber))
        return true;
    return is_digit(s[0]) && std::regex_match(text, kTime);
}

bool is_blank_or_end(std::string_view s, size_t i) {
    return i >= s.size() || s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r';
}

// Characters a plain or single-quoted scalar cannot carry (control characters, DEL, BOM).
bool needs_escapes(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
        if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBB &&
            static_cast<unsigned char>(s[i + 2]) == 0xBF)
            return true;
    }
    return false;
}

bool plain_allowed(std::string_view s) {
    if (s.front() == ' ' || s.back() == ' ') return false;
    if (s.starts_with("---") || s.starts_with("...")) return false;
    static constexpr std::string_view kIndicators = "#,[]{}&*!|>'\"%@`";
    char c = s[0];
    if (kIndicators.find(c) != std::string_view::npos) return false;
    if ((c == '?' || c == ':' || c == '-') && is_blank_or_end(s, 1)) return false;
    if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos)
        return false;
    if (s.back() == ':') return false;
    return true;
}

std::string double_quoted(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\x";
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string single_quoted(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// The value part after "key:" or "-": " text", or a literal block whose lines are indented
// by `content_indent` spaces.
std::string value_text(std::string_view s, size_t content_indent) {
    switch (scalar_style(s)) {
        case ScalarStyle::kPlain:
            return " " + std::string(s);
        case ScalarStyle::kSingleQuoted:
            return " " + single_quoted(s);
        case ScalarStyle::kDoubleQuoted:
            return " " + double_quoted(s);
        case ScalarStyle::kLiteral:
            break;
    }
    // Chomping keeps the exact number of final line feeds.
    size_t trailing = 0;
    while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
    std::string out = " |";
    if (s[0] == ' ') out += std::to_string(4);  // content indentation cannot be guessed
    out += trailing == 0 ? "-" : trailing == 1 ? "" : "+";
    std::string_view body = s.substr(0, s.size() - trailing);
    size_t start = 0;
    while (true) {
        size_t nl = body.find('\n', start);
        std::string_view line = body.substr(start, nl == std::string_view::npos ? nl : nl - start);
        out += '\n';
        if (!line.empty()) out += std::string(content_indent, ' ') + std::string(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    for (size_t i = 1; i < trailing; ++i) out += '\n';
    return out;
}

void key_value(std::string& out, size_t indent, std::string_view key, std::string_view value) {
    out.append(indent, ' ');
    out += key;
    out += ':';
    out += value_text(value, indent + 4);
    out += '\n';
}

}  // namespace

ScalarStyle scalar_style(std::string_view s) {
    if (reads_as_other_type(s)) return ScalarStyle::kDoubleQuoted;
    if (needs_escapes(s)) return ScalarStyle::kDoubleQuoted;
    if (s.find('\n') != std::string_view::npos) return ScalarStyle::kLiteral;
    if (!plain_allowed(s)) return ScalarStyle::kSingleQuoted;
    return ScalarStyle::kPlain;
}

std::string to_yaml(const AppConfig& c) {
    std::string out;
    key_value(out, 0, "use", c.Use);
    key_value(out, 0, "certdir", c.CertDir);
    out += "provider:\n";
    out += "    ali:\n";
    key_value(out, 8, "regionid", c.Provider.Ali.RegionID);
    key_value(out, 8, "apikey", c.Provider.Ali.APIKey);
    key_value(out, 8, "secretkey", c.Provider.Ali.SecretKey);
    out += "    tencent:\n";
    key_value(out, 8, "secretid", c.Provider.Tencent.SecretId);
    key_value(out, 8, "secretkey", c.Provider.Tencent.SecretKey);
    out += "    cloudflare:\n";
    key_value(out, 8, "token", c.Provider.CloudFlare.Token);
    if (!c.Domains || c.Domains->empty()) {
        out += "domains: []\n";
    } else {
        out += "domains:\n";
        for (const Domain& d : *c.Domains) {
            // The first key follows "- "; the others align with it two columns right of the dash.
            out += "    - name:" + value_text(d.Name, 10) + "\n";
            key_value(out, 6, "email", d.Email);
            if (!d.Host || d.Host->empty()) {
                out += "      host: []\n";
            } else {
                out += "      host:\n";
                for (const std::string& h : *d.Host) out += "        -" + value_text(h, 12) + "\n";
            }
        }
    }
    out += "encrypt:\n";
    key_value(out, 4, "prikey", c.Encrypt.PriKey);
    key_value(out, 4, "pubkey", c.Encrypt.PubKey);
    return out;
}

}  // namespace certnook::config
