#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "config/yaml_form.h"
#include "config/yaml_plain_types.h"

namespace certnook::config {
namespace {

bool is_blank_or_end(std::string_view s, size_t i) {
    return i >= s.size() || s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r';
}

// Characters a YAML reader refuses raw or takes for a line break (C0 and C1 controls but the
// line feed, DEL, NEL, U+2028/U+2029), a byte-order mark that would vanish, and U+FFFE/U+FFFF:
// they are written as escapes inside double quotes.
bool must_escape(char32_t c) {
    return (c < 0x20 && c != '\n') || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 ||
           c == 0xFEFF || c == 0xFFFE || c == 0xFFFF;
}

bool needs_escapes(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        Utf8Char u = utf8_at(s, i);
        if (u.length == 0 || must_escape(u.code)) return true;
        i += u.length;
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

// Only called for valid UTF-8 (to_yaml refuses anything else).
std::string double_quoted(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        Utf8Char u = utf8_at(s, i);
        if (u.length == 0) {
            out += s[i++];
            continue;
        }
        size_t n = u.length;
        switch (u.code) {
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
                if (!must_escape(u.code)) {
                    out.append(s.substr(i, n));
                } else if (u.code <= 0xff) {
                    out += "\\x";
                    out += kHex[u.code >> 4];
                    out += kHex[u.code & 15];
                } else {
                    out += "\\u";
                    for (int shift = 12; shift >= 0; shift -= 4)
                        out += kHex[(u.code >> shift) & 15];
                }
        }
        i += n;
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
    // A reader guesses the indentation from the first line with content: when that is not
    // the first line, or it starts with a space, say it.
    if (s[0] == ' ' || s[0] == '\n') out += std::to_string(4);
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

// YAML files are UTF-8 text: other bytes have no written form that reads back the same.
Status check_utf8(const AppConfig& c) {
    std::vector<std::pair<const char*, const std::string*>> texts = {
        {"use", &c.Use},
        {"certdir", &c.CertDir},
        {"regionid", &c.Provider.Ali.RegionID},
        {"apikey", &c.Provider.Ali.APIKey},
        {"secretkey", &c.Provider.Ali.SecretKey},
        {"secretid", &c.Provider.Tencent.SecretId},
        {"secretkey", &c.Provider.Tencent.SecretKey},
        {"token", &c.Provider.CloudFlare.Token},
        {"prikey", &c.Encrypt.PriKey},
        {"pubkey", &c.Encrypt.PubKey},
        {"clients", &c.Api.Clients}};
    if (c.Domains) {
        for (const Domain& d : *c.Domains) {
            texts.push_back({"name", &d.Name});
            texts.push_back({"email", &d.Email});
            texts.push_back({"profile", &d.Profile});
            if (d.Host)
                for (const std::string& h : *d.Host) texts.push_back({"host", &h});
        }
    }
    for (const auto& [key, text] : texts)
        if (!is_valid_utf8(*text))
            return fail(strprintf("yaml: the value of \"%s\" is not UTF-8 text", key));
    return {};
}

}  // namespace

ScalarStyle scalar_style(std::string_view s) {
    if (reads_as_other_type(s)) return ScalarStyle::kDoubleQuoted;
    if (needs_escapes(s)) return ScalarStyle::kDoubleQuoted;
    // A block of nothing but line feeds has no content line to carry them.
    if (s.find_first_not_of('\n') == std::string_view::npos) return ScalarStyle::kDoubleQuoted;
    if (s.find('\n') != std::string_view::npos) return ScalarStyle::kLiteral;
    if (!plain_allowed(s)) return ScalarStyle::kSingleQuoted;
    return ScalarStyle::kPlain;
}

Result<std::string> to_yaml(const AppConfig& c) {
    if (auto st = check_utf8(c); !st) return std::unexpected(st.error());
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
    // An absent list is written as null, so that it reads back absent rather than empty.
    if (!c.Domains) {
        out += "domains: null\n";
    } else if (c.Domains->empty()) {
        out += "domains: []\n";
    } else {
        out += "domains:\n";
        for (const Domain& d : *c.Domains) {
            // The first key follows "- "; the others align with it two columns right of the dash.
            out += "    - name:" + value_text(d.Name, 10) + "\n";
            key_value(out, 6, "email", d.Email);
            if (!d.Host) {
                out += "      host: null\n";
            } else if (d.Host->empty()) {
                out += "      host: []\n";
            } else {
                out += "      host:\n";
                for (const std::string& h : *d.Host) out += "        -" + value_text(h, 12) + "\n";
            }
            if (!d.Profile.empty()) key_value(out, 6, "profile", d.Profile);
        }
    }
    out += "encrypt:\n";
    key_value(out, 4, "prikey", c.Encrypt.PriKey);
    key_value(out, 4, "pubkey", c.Encrypt.PubKey);
    if (!c.Api.Clients.empty()) {
        out += "api:\n";
        key_value(out, 4, "clients", c.Api.Clients);
    }
    return out;
}

}  // namespace certnook::config
