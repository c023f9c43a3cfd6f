/*
 * Decodes a distinguished name into a list of all its attributes plus separate members for the
 * common ones. parse_name walks the nested encoding, sets within a sequence and attributes within
 * a set, and hands each value to attribute_text, which checks or converts the bytes according to
 * their string tag. The resulting text goes into the full list and, if its type is a recognized
 * one, into its own member as well. One unreadable attribute fails the whole name, so callers
 * never see a partial result.
 */
#include "x509/name.h"

#include <cstdint>

#include "base/strings.h"
#include "x509/der_reader.h"

namespace certnook::x509 {
namespace {

// BMPString is rewritten as UTF-8; the other accepted kinds keep their bytes. T61String is copied
// unchecked, so the result is not guaranteed to be UTF-8. The error texts lack the "x509: " prefix
// because parse_name puts its own context in front.
Result<std::string> attribute_text(uint8_t t, std::string_view v) {
    auto all = [&](auto pred) {
        for (unsigned char c : v)
            if (!pred(c)) return false;
        return true;
    };
    switch (t) {
        case tag::kT61String:
            return std::string(v);
        case tag::kPrintableString:
            // In ASCII order the two punctuation ranges cover ' ( ) and + , - . / respectively.
            // '*' and '&' are accepted although the standard PrintableString set lacks them, so
            // "*.example.com" passes while '@' and '_' fail.
            if (!all([](unsigned char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || (c >= '\'' && c <= ')') ||
                           (c >= '+' && c <= '/') || c == ' ' || c == ':' || c == '=' || c == '?' ||
                           c == '*' || c == '&';
                }))
                return fail("invalid PrintableString");
            return std::string(v);
        case tag::kUtf8String: {
            // Invalid UTF-8 is refused outright rather than repaired.
            for (size_t i = 0; i < v.size();) {
                unsigned char c = static_cast<unsigned char>(v[i]);
                // The high bits of the lead byte give the sequence length. A continuation byte in
                // lead position (0x80 to 0xBF) or a byte from 0xF8 up yields 0 and is refused, as
                // is a sequence running past the end.
                size_t n = c < 0x80             ? 1
                           : (c & 0xE0) == 0xC0 ? 2
                           : (c & 0xF0) == 0xE0 ? 3
                           : (c & 0xF8) == 0xF0 ? 4
                                                : 0;
                if (n == 0 || i + n > v.size()) return fail("invalid UTF-8 string");
                unsigned cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
                for (size_t k = 1; k < n; ++k) {
                    unsigned char cc = static_cast<unsigned char>(v[i + k]);
                    if ((cc & 0xC0) != 0x80) return fail("invalid UTF-8 string");
                    // Each continuation byte adds six bits: for C3 A9, cp starts as 3 and becomes
                    // (3 << 6) | 0x29 = 0xE9.
                    cp = (cp << 6) | (cc & 0x3F);
                }
                // Indexed by n, the smallest code point that needs that many bytes. It catches
                // overlong forms: C0 80 decodes to 0, below the 0x80 required for two bytes.
                // Surrogates and values above 0x10FFFF are not valid in UTF-8 either.
                static const unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
                if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                    return fail("invalid UTF-8 string");
                i += n;
            }
            return std::string(v);
        }
        case tag::kBmpString: {
            if (v.size() % 2 != 0) return fail("invalid BMPString");
            // Drops one terminating zero character, if there is one, so that it does not end up in
            // the text.
            if (v.size() >= 2 && v[v.size() - 1] == 0 && v[v.size() - 2] == 0) v.remove_suffix(2);
            std::string out;
            auto put = [&out](unsigned cp) {
                if (cp < 0x80) {
                    out += static_cast<char>(cp);
                } else if (cp < 0x800) {
                    out += static_cast<char>(0xC0 | (cp >> 6));
                    out += static_cast<char>(0x80 | (cp & 0x3F));
                } else if (cp < 0x10000) {
                    out += static_cast<char>(0xE0 | (cp >> 12));
                    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (cp & 0x3F));
                } else {
                    out += static_cast<char>(0xF0 | (cp >> 18));
                    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (cp & 0x3F));
                }
            };
            for (size_t i = 0; i < v.size(); i += 2) {
                unsigned u = static_cast<uint8_t>(v[i]) << 8 | static_cast<uint8_t>(v[i + 1]);
                // A high surrogate followed by a low one forms a single character: D83D DE00 gives
                // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of 2 plus the loop's
                // own skips both units.
                if (u >= 0xD800 && u < 0xDC00 && i + 3 < v.size()) {
                    unsigned lo =
                        static_cast<uint8_t>(v[i + 2]) << 8 | static_cast<uint8_t>(v[i + 3]);
                    if (lo >= 0xDC00 && lo < 0xE000) {
                        put(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                        i += 2;
                        continue;
                    }
                }
                // A surrogate without its partner has no UTF-8 form, so U+FFFD replaces it and
                // decoding goes on, unlike the UTF-8 case, where bad input is an error.
                put(u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
            }
            return out;
        }
        case tag::kIa5String:
            if (!all([](unsigned char c) { return c < 0x80; })) return fail("invalid IA5String");
            return std::string(v);
        case tag::kNumericString:
            if (!all([](unsigned char c) { return (c >= '0' && c <= '9') || c == ' '; }))
                return fail("invalid NumericString");
            return std::string(v);
    }
    return fail(strprintf("unsupported string type: %d", t));
}

}  // namespace

// An empty sequence is a valid name and leaves Names and the lists null. A set may hold several
// attributes; they are flattened into one list, so the grouping by set is not kept.
Result<DistinguishedName> parse_name(std::string_view whole) {
    DerReader outer(whole);
    std::string_view seq;
    if (!outer.read(tag::kSequence, seq)) return fail("x509: invalid RDNSequence");
    DistinguishedName name;
    DerReader rdns(seq);
    auto add = [](TextList& list, const std::string& v) {
        if (!list) list.emplace();
        list->push_back(v);
    };
    while (!rdns.empty()) {
        std::string_view set;
        if (!rdns.read(tag::kSet, set)) return fail("x509: invalid RDNSequence");
        DerReader atvs(set);
        while (!atvs.empty()) {
            std::string_view atv;
            if (!atvs.read(tag::kSequence, atv))
                return fail("x509: invalid RDNSequence: invalid attribute");
            DerReader r(atv);
            NameAttribute attr;
            if (!r.read_oid(attr.Type))
                return fail("x509: invalid RDNSequence: invalid attribute type");
            uint8_t value_tag;
            std::string_view raw;
            if (!r.read_any(value_tag, raw))
                return fail("x509: invalid RDNSequence: invalid attribute value");
            auto text = attribute_text(value_tag, raw);
            if (!text)
                return fail("x509: invalid RDNSequence: invalid attribute value: " +
                            text.error().message);
            attr.Value = *text;
            if (!name.Names) name.Names.emplace();
            // Stored before the type is looked at, so attributes with an unrecognized type are
            // still recorded here.
            name.Names->push_back(attr);
            const Oid& t = attr.Type;
            // The recognized types are the four-part OIDs 2.5.4.x, with the last part choosing the
            // member. A longer OID such as 2.5.4.3.1 does not match.
            if (t.size() == 4 && t[0] == 2 && t[1] == 5 && t[2] == 4) {
                switch (t[3]) {
                    case 3:
                        // CommonName and SerialNumber hold one value, so a repeated attribute
                        // overwrites the earlier one. The list members keep each occurrence in
                        // order.
                        name.CommonName = attr.Value;
                        break;
                    case 5:
                        name.SerialNumber = attr.Value;
                        break;
                    case 6:
                        add(name.Country, attr.Value);
                        break;
                    case 7:
                        add(name.Locality, attr.Value);
                        break;
                    case 8:
                        add(name.Province, attr.Value);
                        break;
                    case 9:
                        add(name.StreetAddress, attr.Value);
                        break;
                    case 10:
                        add(name.Organization, attr.Value);
                        break;
                    case 11:
                        add(name.OrganizationalUnit, attr.Value);
                        break;
                    case 17:
                        add(name.PostalCode, attr.Value);
                        break;
                }
            }
        }
    }
    return name;
}

}  // namespace certnook::x509
