/*
 * Splits a URI into its parts in one pass from the outside in: the fragment comes off first, then
 * scheme and query, and what is left is an opaque text or an authority and a path. Each part is
 * unescaped under a mode that sets which bytes it may hold, and the same mode drives the escaping
 * that decides whether a raw form is worth keeping. The helpers fill one UriParts as they go, and
 * the first error ends the parse, so a half-filled object does not reach the caller.
 */
#include "x509/uri_parts.h"

#include <algorithm>

namespace certnook::x509 {
namespace {

// The part of the URI a byte belongs to. kZone is the piece of a bracketed host from "%25" up to
// the closing bracket.
enum class Mode { kPath, kUserPassword, kHost, kZone, kFragment };

bool is_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_hex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked the digit with is_hex: anything else falls through to the
// upper-case arithmetic and gives a meaningless number.
int unhex(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Whether a byte must be %-escaped in the given part (RFC 3986 with the usual allowances).
bool should_escape(unsigned char c, Mode mode) {
    if (is_alnum(c)) return false;
    // Host and zone keep these signs as they are, among them the brackets and colons of an IPv6
    // literal with its port.
    if (mode == Mode::kHost || mode == Mode::kZone) {
        switch (c) {
            case '!':
            case '$':
            case '&':
            case '\'':
            case '(':
            case ')':
            case '*':
            case '+':
            case ',':
            case ';':
            case '=':
            case ':':
            case '[':
            case ']':
            case '<':
            case '>':
            case '"':
                return false;
        }
    }
    switch (c) {
        case '-':
        case '_':
        case '.':
        case '~':
            return false;
        case '$':
        case '&':
        case '+':
        case ',':
        case '/':
        case ':':
        case ';':
        case '=':
        case '?':
        case '@':
            switch (mode) {
                case Mode::kPath:
                    // Only "?" would end the path early; "/" stays bare, so an escaped slash is
                    // lost on unescaping and has to survive in RawPath.
                    return c == '?';
                case Mode::kUserPassword:
                    // These four would be read as the end of the user name or of the whole user
                    // information.
                    return c == '@' || c == '/' || c == '?' || c == ':';
                case Mode::kFragment:
                    return false;
                default:
                    break;
            }
    }
    if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
    return true;
}

// Works in two passes: the first checks each escape and character, the second decodes without
// further tests because the first has proved that two hex digits follow each "%".
Result<std::string> unescape(std::string_view s, Mode mode) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2]))
                return fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
            std::string_view esc = s.substr(i, 3);
            // A first digit below 8 means an ASCII byte, which a host has to write plainly: %41 is
            // refused, %C3 passes, and %25 is the one exception.
            if (mode == Mode::kHost && unhex(s[i + 1]) < 8 && esc != "%25")
                return fail("invalid URL escape \"" + std::string(esc) + "\"");
            if (mode == Mode::kZone) {
                unsigned char v =
                    static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
                // A zone may escape what a host could hold unescaped, and also "%" and the space.
                if (esc != "%25" && v != ' ' && should_escape(v, Mode::kHost))
                    return fail("invalid URL escape \"" + std::string(esc) + "\"");
            }
            i += 3;
            continue;
        }
        // Bytes from 0x80 up pass unescaped, so a host in raw UTF-8 is accepted.
        if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && should_escape(c, mode))
            return fail("invalid character \"" + std::string(1, static_cast<char>(c)) +
                        "\" in host name");
        ++i;
    }
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string escape(std::string_view s, Mode mode) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (should_escape(c, mode)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Takes the port with its colon. An empty text and a lone ":" both pass, and the digits are not
// held to a range.
bool valid_optional_port(std::string_view port) {
    if (port.empty()) return true;
    if (port[0] != ':') return false;
    return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::string> parse_host(std::string_view host) {
    if (!host.empty() && host[0] == '[') {
        // The last "]" closes the literal; only a port may follow it.
        size_t close = host.rfind(']');
        if (close == std::string_view::npos) return fail("missing ']' in host");
        std::string_view colon_port = host.substr(close + 1);
        if (!valid_optional_port(colon_port))
            return fail("invalid port \"" + std::string(colon_port) + "\" after host");
        size_t zone = host.substr(0, close).find("%25");
        if (zone != std::string_view::npos) {
            auto h1 = unescape(host.substr(0, zone), Mode::kHost);
            if (!h1) return h1;
            // The zone has looser escape rules than the address, so the host is decoded in three
            // pieces. "[fe80::1%25eth0]:443" splits into "[fe80::1", "%25eth0" and "]:443" and
            // comes back as "[fe80::1%eth0]:443".
            auto h2 = unescape(host.substr(zone, close - zone), Mode::kZone);
            if (!h2) return h2;
            auto h3 = unescape(host.substr(close), Mode::kHost);
            if (!h3) return h3;
            return *h1 + *h2 + *h3;
        }
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        std::string_view colon_port = host.substr(colon);
        if (!valid_optional_port(colon_port))
            return fail("invalid port \"" + std::string(colon_port) + "\" after host");
    }
    // Brackets and port stay part of the result. A bracketed host without a zone also ends up
    // here.
    return unescape(host, Mode::kHost);
}

bool valid_userinfo(std::string_view s) {
    static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
    return std::all_of(s.begin(), s.end(), [](char c) {
        return is_alnum(static_cast<unsigned char>(c)) || kAllowed.find(c) != kAllowed.npos;
    });
}

Status parse_authority(std::string_view authority, UriParts& u) {
    // The last "@" divides, so earlier ones count as user information, where valid_userinfo allows
    // them.
    size_t at = authority.rfind('@');
    auto host = parse_host(at == std::string_view::npos ? authority : authority.substr(at + 1));
    // The host is checked before the user information, so its error is the one reported when both
    // are bad.
    if (!host) return std::unexpected(host.error());
    u.Host = *host;
    if (at == std::string_view::npos) return {};
    std::string_view userinfo = authority.substr(0, at);
    if (!valid_userinfo(userinfo)) return fail("net/url: invalid userinfo");
    size_t colon = userinfo.find(':');
    // Name and password are decoded only to reject bad escapes. The first colon divides them;
    // without one, substr takes the whole text as the name.
    auto user = unescape(userinfo.substr(0, colon), Mode::kUserPassword);
    if (!user) return std::unexpected(user.error());
    if (colon != std::string_view::npos) {
        auto password = unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
        if (!password) return std::unexpected(password.error());
    }
    u.HasUser = true;  // user name and password never reach the description
    return {};
}

// Splits off "scheme:"; a text that does not start with a valid scheme has none.
Result<std::pair<std::string, std::string_view>> split_scheme(std::string_view raw) {
    for (size_t i = 0; i < raw.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(raw[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            // A scheme starts with a letter. Text such as "1a:b" is handed back whole and fails
            // later on the colon in its first path segment.
            if (i == 0) return std::pair{std::string(), raw};
            continue;
        }
        if (c == ':') {
            if (i == 0) return fail("missing protocol scheme");
            std::string scheme(raw.substr(0, i));
            std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                           [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
            return std::pair{scheme, raw.substr(i + 1)};
        }
        // Any other character before a colon, such as the "/" in "a/b:c", means there is no
        // scheme.
        return std::pair{std::string(), raw};
    }
    return std::pair{std::string(), raw};
}

Status set_path(std::string_view p, UriParts& u) {
    auto path = unescape(p, Mode::kPath);
    if (!path) return std::unexpected(path.error());
    u.Path = *path;
    // The raw form is kept only when escaping the decoded path does not restore it. "/a%20b" does
    // and leaves RawPath empty; "/a%2Fb" decodes to "/a/b", so RawPath keeps "/a%2Fb". Lower-case
    // hex digits also differ, since escape writes upper case.
    u.RawPath = escape(u.Path, Mode::kPath) == p ? "" : std::string(p);
    return {};
}

Status parse_without_fragment(std::string_view raw, UriParts& u) {
    if (std::any_of(raw.begin(), raw.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return fail("net/url: invalid control character in URL");
    // Without this shortcut set_path would fill RawPath too, because "*" is escaped in a path.
    if (raw == "*") {
        u.Path = "*";
        return {};
    }
    auto scheme = split_scheme(raw);
    if (!scheme) return std::unexpected(scheme.error());
    u.Scheme = scheme->first;
    std::string_view rest = scheme->second;

    if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
        u.ForceQuery = true;
        rest.remove_suffix(1);
    } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
        u.RawQuery = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }

    if (rest.empty() || rest[0] != '/') {
        if (!u.Scheme.empty()) {
            u.Opaque = std::string(rest);
            return {};
        }
        std::string_view segment = rest.substr(0, rest.find('/'));
        if (segment.find(':') != std::string_view::npos)
            return fail("first path segment in URL cannot contain colon");
    }

    bool slashes = rest.size() >= 2 && rest[0] == '/' && rest[1] == '/';
    bool triple = slashes && rest.size() >= 3 && rest[2] == '/';
    if ((!u.Scheme.empty() || !triple) && slashes) {
        std::string_view authority = rest.substr(2);
        rest = {};
        if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
            rest = authority.substr(slash);
            authority = authority.substr(0, slash);
        }
        if (auto st = parse_authority(authority, u); !st) return st;
    } else if (!u.Scheme.empty() && !rest.empty() && rest[0] == '/') {
        u.OmitHost = true;
    }
    return set_path(rest, u);
}

}  // namespace

Result<UriParts> parse_uri(std::string_view text) {
    UriParts u;
    size_t hash = text.find('#');
    std::string_view main = text.substr(0, hash);
    // Errors here quote only the text before "#", while a bad fragment quotes the whole text.
    if (auto st = parse_without_fragment(main, u); !st)
        return fail("parse \"" + std::string(main) + "\": " + st.error().message);
    if (hash == std::string_view::npos) return u;
    std::string_view frag = text.substr(hash + 1);
    // A bare "#" at the end leaves no mark in the result.
    if (frag.empty()) return u;
    auto fragment = unescape(frag, Mode::kFragment);
    if (!fragment) return fail("parse \"" + std::string(text) + "\": " + fragment.error().message);
    u.Fragment = *fragment;
    u.RawFragment = escape(u.Fragment, Mode::kFragment) == frag ? "" : std::string(frag);
    return u;
}

}  // namespace certnook::x509
