/*
 * Turns the two signature header fields into SignatureParams and raw signature bytes, and writes
 * the parameter text for the signing side. Both parse functions go through find_member, which
 * limits length and characters, trims outer blanks and parses the whole field before it picks a
 * label, so a malformed neighbouring member fails the field too. The parser notes where each
 * member's value begins and ends; that slice, not a rebuilt text, becomes the serialized value for
 * the signature base. Failures travel upward as Result errors.
 */
#include "clients/signature_fields.h"

#include <set>
#include <utility>

#include "crypto/encoding.h"

namespace certnook::clients {
namespace {

// RFC 8941 bounds: integers have at most 15 digits, decimals 12 before and 3 after the point.
constexpr size_t kMaxIntegerDigits = 15;

enum class Kind { kInteger, kDecimal, kString, kToken, kBytes, kBoolean };

// kind tells which other field counts. The defaults spell Boolean true, the meaning of a key
// without `=`, so the parser leaves a default Bare in place for one.
struct Bare {
    Kind kind = Kind::kBoolean;
    int64_t integer = 0;
    bool boolean = true;
    // A decimal is kept here too, as its text with the sign; integer stays 0 for it.
    std::string text;  // string content, token, or decoded bytes
};

struct Param {
    std::string key;
    Bare value;
};

struct Item {
    Bare value;
    std::vector<Param> params;
};

struct Member {
    std::string key;
    bool inner_list = false;
    Item item;                // when not an inner list
    std::vector<Item> items;  // when an inner list
    std::vector<Param> params;
    // Half-open byte offsets into the parser's text, to be used with slice() of the same parser.
    // Leading `=` is included when there is one.
    size_t value_begin = 0, value_end = 0;  // the value as sent, parameters included
};

bool lcalpha(char c) {
    return c >= 'a' && c <= 'z';
}
bool digit(char c) {
    return c >= '0' && c <= '9';
}
bool alpha(char c) {
    return lcalpha(c) || (c >= 'A' && c <= 'Z');
}
bool tchar(char c) {
    return alpha(c) || digit(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
// `=` passes at any position here; bytes() settles its place by decoding and encoding again.
bool base64_char(char c) {
    return alpha(c) || digit(c) || c == '+' || c == '/' || c == '=';
}

// A strict parser of the canonical form of RFC 8941 Dictionaries: what a serialiser following
// RFC 8941 section 4.1 writes, so a member's value as sent is also its serialisation.
class Parser {
  public:
    // Keeps a view and no copy, so the text must outlive the parser.
    explicit Parser(std::string_view text) : s_(text) {}

    // Each turn reads a key, an optional value and the parameters, then demands the end of the
    // text or a comma. The first error ends the parse, and no partial list is returned.
    Result<std::vector<Member>> dictionary() {
        std::vector<Member> members;
        std::set<std::string> seen;
        skip_sp();
        if (at_end()) return fail("the field is empty");
        while (true) {
            Member m;
            auto key = parse_key();
            if (!key) return std::unexpected(key.error());
            m.key = std::move(*key);
            // RFC 8941 lets the last of several equal keys win; refusing them leaves one possible
            // reading of the field.
            if (!seen.insert(m.key).second) return fail("the label " + m.key + " is given twice");
            // Taken before `=` is consumed: for `a=1;b` it is 1, the place of `=`; for `a;b` it is
            // also 1, but the place of `;`.
            m.value_begin = pos_;
            if (peek('=')) {
                ++pos_;
                if (peek('(')) {
                    m.inner_list = true;
                    auto items = inner_list();
                    if (!items) return std::unexpected(items.error());
                    m.items = std::move(*items);
                } else {
                    auto bare = bare_item();
                    if (!bare) return std::unexpected(bare.error());
                    // Canonical form writes true by leaving the value out, so `a` and `a=?0` pass
                    // while `a=?1` is refused.
                    if (bare->kind == Kind::kBoolean && bare->boolean)
                        return fail("a true member value is written without `=?1`");
                    m.item.value = std::move(*bare);
                }
            }  // else Boolean true
            auto params = parameters();
            if (!params) return std::unexpected(params.error());
            m.params = std::move(*params);
            // Set before the blanks are skipped, so spaces ahead of a comma do not end up in the
            // slice that is signed.
            m.value_end = pos_;
            members.push_back(std::move(m));
            skip_ows();
            if (at_end()) return members;
            if (!peek(',')) return fail("members are not separated by a comma");
            ++pos_;
            // Blanks are allowed on both sides of the comma, but a member has to follow: `a , b`
            // passes and `a,` fails.
            skip_ows();
            if (at_end()) return fail("the field ends with a comma");
        }
    }

    std::string_view slice(size_t b, size_t e) const { return s_.substr(b, e - b); }

  private:
    bool at_end() const { return pos_ >= s_.size(); }
    bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
    void skip_sp() {
        while (peek(' ')) ++pos_;
    }
    void skip_ows() {
        while (peek(' ') || peek('\t')) ++pos_;
    }

    Result<std::string> parse_key() {
        if (at_end() || !(lcalpha(s_[pos_]) || s_[pos_] == '*'))
            return fail("a key does not start with a lowercase letter or `*`");
        // The first character was checked above, so it is consumed here and a key has at least one
        // character.
        size_t b = pos_++;
        while (!at_end() && (lcalpha(s_[pos_]) || digit(s_[pos_]) || s_[pos_] == '_' ||
                             s_[pos_] == '-' || s_[pos_] == '.' || s_[pos_] == '*'))
            ++pos_;
        return std::string(s_.substr(b, pos_ - b));
    }

    // Called with pos_ on `(`. An empty list `()` is accepted at this level; verify_request
    // refuses it when it compares the components.
    Result<std::vector<Item>> inner_list() {
        ++pos_;  // '('
        std::vector<Item> items;
        while (true) {
            if (at_end()) return fail("an inner list is not closed");
            if (peek(')')) {
                ++pos_;
                return items;
            }
            if (!items.empty()) {
                if (!peek(' ')) return fail("inner list items are not separated by one space");
                ++pos_;
            }
            // Catches `( "a")`, a double space between items, and `("a" )`, where the separator
            // was eaten but no item follows.
            if (peek(' ') || peek(')'))
                return fail("an inner list has spaces other than one between items");
            Item item;
            auto bare = bare_item();
            if (!bare) return std::unexpected(bare.error());
            item.value = std::move(*bare);
            auto params = parameters();
            if (!params) return std::unexpected(params.error());
            item.params = std::move(*params);
            items.push_back(std::move(item));
        }
    }

    // Reads zero or more parameters and stops without error at the first character that is not
    // `;`. The caller judges what comes next.
    Result<std::vector<Param>> parameters() {
        std::vector<Param> params;
        // The set lives for one call, so a name may recur on different items or members but not
        // twice on the same one.
        std::set<std::string> seen;
        while (peek(';')) {
            ++pos_;
            if (peek(' ')) return fail("a space follows `;`");
            Param p;
            auto key = parse_key();
            if (!key) return std::unexpected(key.error());
            p.key = std::move(*key);
            if (!seen.insert(p.key).second)
                return fail("the parameter " + p.key + " is given twice");
            if (peek('=')) {
                ++pos_;
                auto bare = bare_item();
                if (!bare) return std::unexpected(bare.error());
                if (bare->kind == Kind::kBoolean && bare->boolean)
                    return fail("a true parameter is written without `=?1`");
                // Without `=` this is skipped, and the parameter keeps the default Boolean true.
                p.value = std::move(*bare);
            }
            params.push_back(std::move(p));
        }
        return params;
    }

    // Picks the type by the first character and consumes nothing, so each reader starts on its own
    // opening character.
    Result<Bare> bare_item() {
        if (at_end()) return fail("a value is missing");
        char c = s_[pos_];
        if (c == '-' || digit(c)) return number();
        if (c == '"') return string();
        if (c == ':') return bytes();
        if (c == '?') return boolean();
        if (alpha(c) || c == '*') return token();
        return fail("a value is of no known type");
    }

    Result<Bare> number() {
        Bare out;
        out.kind = Kind::kInteger;
        bool negative = peek('-');
        if (negative) ++pos_;
        size_t b = pos_;
        while (!at_end() && digit(s_[pos_])) ++pos_;
        size_t int_digits = pos_ - b;
        if (int_digits == 0) return fail("a number has no digits");
        // `0` passes and `07` fails, since a serialiser writes no leading zeros.
        if (int_digits > 1 && s_[b] == '0') return fail("a number has a leading zero");
        if (peek('.')) {
            if (int_digits > 12) return fail("a decimal has more than 12 integer digits");
            ++pos_;
            size_t f = pos_;
            while (!at_end() && digit(s_[pos_])) ++pos_;
            size_t frac = pos_ - f;
            if (frac == 0 || frac > 3) return fail("a decimal has not 1 to 3 fraction digits");
            // `1.50` is refused but `1.0` passes, because canonical form keeps at least one
            // fraction digit.
            if (frac > 1 && s_[pos_ - 1] == '0')
                return fail("a decimal has a trailing zero");
            out.kind = Kind::kDecimal;
            // b points past the sign. For `-1.5` the slice starts one earlier and is one longer,
            // so the text keeps the minus.
            out.text = std::string(s_.substr(b - (negative ? 1 : 0), pos_ - b + (negative ? 1 : 0)));
            return out;
        }
        // Checked before the conversion: at most 15 digits stay far below the int64_t limit, so
        // the loop cannot overflow and the negation cannot either.
        if (int_digits > kMaxIntegerDigits) return fail("an integer has more than 15 digits");
        int64_t v = 0;
        for (size_t i = b; i < pos_; ++i) v = v * 10 + (s_[i] - '0');
        // Zero has one canonical spelling, `0`.
        if (negative && v == 0) return fail("an integer is written -0");
        out.integer = negative ? -v : v;
        return out;
    }

    // Undoes append_string: the sent characters `a\"b` between quotes give a"b as text. A lone
    // backslash before another character is an error, not kept as it stands.
    Result<Bare> string() {
        ++pos_;  // '"'
        Bare out;
        out.kind = Kind::kString;
        while (true) {
            if (at_end()) return fail("a string is not closed");
            char c = s_[pos_++];
            if (c == '"') return out;
            if (c == '\\') {
                if (at_end()) return fail("a string is not closed");
                char e = s_[pos_++];
                if (e != '"' && e != '\\') return fail("a string has an escape other than \\\" or \\\\");
                out.text += e;
                continue;
            }
            // Bytes from 0x80 up fail either way: where char is signed they are negative and fall
            // below 0x20, where it is unsigned they exceed 0x7e.
            if (c < 0x20 || c > 0x7e) return fail("a string holds a character outside printable ASCII");
            out.text += c;
        }
    }

    Result<Bare> bytes() {
        ++pos_;  // ':'
        size_t b = pos_;
        while (!at_end() && base64_char(s_[pos_])) ++pos_;
        if (!peek(':')) return fail("a byte sequence is not closed by `:`");
        std::string_view b64 = s_.substr(b, pos_ - b);
        ++pos_;
        auto decoded = crypto::base64_decode(b64);
        // Encoding again pins the one canonical spelling. `QQ==` and `QR==` differ only in bits
        // that carry no data, and a decoder ignoring those would read both as `A`; only `QQ==`
        // comes back unchanged.
        if (!decoded || crypto::base64_encode(*decoded) != b64)
            return fail("a byte sequence is not padded standard base64");
        Bare out;
        out.kind = Kind::kBytes;
        out.text = std::move(*decoded);
        return out;
    }

    Result<Bare> boolean() {
        ++pos_;  // '?'
        if (peek('0') || peek('1')) {
            Bare out;
            out.kind = Kind::kBoolean;
            out.boolean = s_[pos_++] == '1';
            return out;
        }
        return fail("a boolean is neither ?0 nor ?1");
    }

    // bare_item has checked the first character, so it is taken unseen; the rest may also hold `:`
    // and `/`.
    Result<Bare> token() {
        size_t b = pos_++;
        while (!at_end() && (tchar(s_[pos_]) || s_[pos_] == ':' || s_[pos_] == '/')) ++pos_;
        Bare out;
        out.kind = Kind::kToken;
        out.text = std::string(s_.substr(b, pos_ - b));
        return out;
    }

    std::string_view s_;
    // Moves forward only. Reads of s_[pos_] stand behind at_end() or peek(), which keep the index
    // within the text.
    size_t pos_ = 0;
};

// The whole field parsed, and the member labelled `label` found in it.
Result<std::pair<Member, std::string>> find_member(std::string_view field,
                                                   std::string_view label) {
    // Tested before any parsing, so the work done on a field is bounded by its permitted length.
    if (field.size() > kMaxSignatureFieldBytes)
        return fail("the field is longer than " + std::to_string(kMaxSignatureFieldBytes) +
                    " bytes");
    // unsigned char makes bytes from 0x80 up compare above 0x7e. A tab gets through here, but the
    // parser takes it only around commas.
    for (unsigned char c : field)
        if ((c < 0x20 && c != '\t') || c > 0x7e)
            return fail("the field holds a character outside printable ASCII");
    // Spaces and tabs around a field value are not part of it (RFC 9110 section 5.5).
    size_t b = field.find_first_not_of(" \t");
    if (b == std::string_view::npos) return fail("the field is empty");
    size_t e = field.find_last_not_of(" \t");
    std::string_view value = field.substr(b, e - b + 1);
    Parser parser(value);
    auto members = parser.dictionary();
    if (!members) return std::unexpected(members.error());
    // Labels are unique once dictionary() succeeds, so the first match is the sole one.
    for (auto& m : *members)
        if (m.key == label) {
            // Copied into a string before m is moved away, and because the slice is a view into
            // the caller's field.
            std::string serialized(parser.slice(m.value_begin, m.value_end));
            // `=("@path");created=1` becomes `("@path");created=1`. A member without a value has
            // no `=` to drop.
            if (!serialized.empty() && serialized[0] == '=') serialized.erase(0, 1);
            return std::pair<Member, std::string>{std::move(m), std::move(serialized)};
        }
    return fail("no member labelled " + std::string(label));
}

// Escapes what string() unescapes. Characters outside printable ASCII are not checked here, and
// string() would refuse them on the way back.
void append_string(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

}  // namespace

Result<SignatureParams> parse_signature_input(std::string_view field, std::string_view label) {
    auto found = find_member(field, label);
    if (!found) return std::unexpected(found.error());
    auto& [member, serialized] = *found;
    if (!member.inner_list) return fail("the member " + member.key + " is not an inner list");
    SignatureParams out;
    out.serialized = std::move(serialized);
    for (const auto& item : member.items) {
        if (item.value.kind != Kind::kString)
            return fail("a covered component is not a string");
        if (!item.params.empty())
            return fail("a covered component has parameters, which are not supported");
        out.components.push_back(item.value.text);
    }
    // A known parameter of the wrong type fails the parse instead of counting as absent. Absent
    // ones stay nullopt, and verify_request decides which are required.
    for (const auto& p : member.params) {
        auto integer = [&](std::optional<int64_t>& into) -> Status {
            if (p.value.kind != Kind::kInteger) return fail(p.key + " is not an integer");
            into = p.value.integer;
            return {};
        };
        auto text = [&](std::optional<std::string>& into) -> Status {
            if (p.value.kind != Kind::kString) return fail(p.key + " is not a string");
            into = p.value.text;
            return {};
        };
        // Starts as success, so a key that matches no branch passes through.
        Status st;
        if (p.key == "created")
            st = integer(out.created);
        else if (p.key == "expires")
            st = integer(out.expires);
        else if (p.key == "nonce")
            st = text(out.nonce);
        else if (p.key == "keyid")
            st = text(out.keyid);
        else if (p.key == "alg")
            st = text(out.alg);
        // Other parameters (a `tag`, say) are signed as sent and otherwise left alone.
        if (!st) return std::unexpected(st.error());
    }
    return out;
}

Result<std::string> parse_signature(std::string_view field, std::string_view label) {
    auto found = find_member(field, label);
    if (!found) return std::unexpected(found.error());
    const Member& member = found->first;
    // A label with no value at all is Boolean true and not an inner list, so the kind test is what
    // refuses it.
    if (member.inner_list || member.item.value.kind != Kind::kBytes)
        return fail("the member " + member.key + " is not a byte sequence");
    if (!member.params.empty()) return fail("the signature has parameters");
    return member.item.value.text;
}

// Writes the canonical form that Parser accepts, in a fixed order. The component "@path" with
// created 5 and keyid "a" gives `("@path");created=5;keyid="a"`.
std::string serialize_signature_params(const SignatureParams& params) {
    std::string out = "(";
    for (size_t i = 0; i < params.components.size(); ++i) {
        if (i) out += ' ';
        append_string(out, params.components[i]);
    }
    out += ')';
    if (params.created) out += ";created=" + std::to_string(*params.created);
    if (params.expires) out += ";expires=" + std::to_string(*params.expires);
    if (params.nonce) {
        out += ";nonce=";
        append_string(out, *params.nonce);
    }
    if (params.keyid) {
        out += ";keyid=";
        append_string(out, *params.keyid);
    }
    if (params.alg) {
        out += ";alg=";
        append_string(out, *params.alg);
    }
    return out;
}

}  // namespace certnook::clients
