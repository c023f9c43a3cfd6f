/*
 * Parses one DER certificate into plain fields and turns binary values such as integers,
 * identifiers and addresses into text. The main parser walks the nested sequences strictly in the
 * order X.509 lays them down, handing each part to a helper and stopping at the first error.
 * Algorithms become small numbers, and the key's number then selects how the key bytes are read.
 * Extensions are listed first and interpreted afterwards by process_extensions, which in turn uses
 * the text and domain helpers defined at the end. No state outlives a call except OpenSSL's error
 * queue, which is cleared after the key check.
 */
#include "store/x509_fields.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <memory>

#include "base/strings.h"
#include "crypto/ossl.h"
#include "store/x509_extensions.h"

namespace certnook::store {
namespace {

using BnPtr = std::unique_ptr<BIGNUM, crypto::Deleter<BN_free>>;
using OsslStrPtr = std::unique_ptr<char, crypto::Deleter<[](char* p) { OPENSSL_free(p); }>>;

// BN_bn2dec allocates the string, which has to go back through OPENSSL_free, hence the owning
// pointer. It returns null on failure, and the text is then "0".
std::string bn_text(const BIGNUM* bn) {
    OsslStrPtr text(BN_bn2dec(bn));
    return text ? std::string(text.get()) : std::string("0");
}

// DER integers are two's complement, so the top bit of the first byte is the sign. A positive
// number whose top bit is set carries an extra zero byte in front: 128 is 00 80.
bool is_negative(std::string_view twos) {
    return !twos.empty() && (static_cast<uint8_t>(twos[0]) & 0x80);
}

// The parameters are a view, so the DER bytes they point into must outlive this struct.
struct AlgorithmId {
    Oid algorithm;
    std::string_view params;  // whole encoding, empty when absent
};

Result<AlgorithmId> parse_algorithm(std::string_view seq_content) {
    DerReader r(seq_content);
    AlgorithmId ai;
    if (!r.read_oid(ai.algorithm)) return fail("x509: malformed OID");
    // Some algorithms have no parameters element at all. `params` then stays empty, which callers
    // tell apart from an explicit NULL.
    if (r.empty()) return ai;
    uint8_t t;
    std::string_view content;
    if (!r.read_any(t, content, &ai.params)) return fail("x509: malformed parameters");
    return ai;
}

// The length is given because the second byte is zero and would end a plain C string.
constexpr std::string_view kNullParams("\x05\x00", 2);

// Encoders differ on whether a hash without parameters carries a NULL or nothing, so both are
// taken as the same.
bool null_or_absent(std::string_view params) {
    return params.empty() || params == kNullParams;
}

// RSASSA-PSS counts only with MGF1 over the same hash, the hash's own salt length and the
// default trailer; anything else is an unknown algorithm.
int pss_algorithm(std::string_view params) {
    DerReader outer(params);
    std::string_view seq;
    if (!outer.read(tag::kSequence, seq)) return 0;
    DerReader r(seq);
    std::string_view hash_wrap, mgf_wrap, salt_wrap, trailer_wrap;
    if (!r.read(tag::context_constructed(0), hash_wrap)) return 0;
    if (!r.read(tag::context_constructed(1), mgf_wrap)) return 0;
    if (!r.read(tag::context_constructed(2), salt_wrap)) return 0;
    // The trailer field has the default 1 and DER omits defaults, so absence means 1. Hash, mask
    // function and salt are read as required, because their defaults belong to SHA-1, which has no
    // number here.
    long long trailer = 1;
    bool has_trailer;
    if (!r.read_optional(tag::context_constructed(3), trailer_wrap, has_trailer)) return 0;
    if (has_trailer && !DerReader(trailer_wrap).read_int64(trailer)) return 0;

    // Each identifier sits in its own wrapper, so this opens the sequence and parses the content.
    // It also serves the mask function's parameters, which are themselves an algorithm identifier
    // naming the hash.
    auto read_ai = [](std::string_view wrapped, AlgorithmId& out) {
        DerReader w(wrapped);
        std::string_view content;
        if (!w.read(tag::kSequence, content)) return false;
        auto ai = parse_algorithm(content);
        if (!ai) return false;
        out = *ai;
        return true;
    };
    AlgorithmId hash, mgf, mgf_hash;
    long long salt;
    if (!read_ai(hash_wrap, hash) || !read_ai(mgf_wrap, mgf)) return 0;
    if (!DerReader(salt_wrap).read_int64(salt)) return 0;
    if (!read_ai(mgf.params, mgf_hash)) return 0;
    if (!null_or_absent(hash.params) || !oid_equal(mgf.algorithm, {1, 2, 840, 113549, 1, 1, 8}) ||
        mgf_hash.algorithm != hash.algorithm || !null_or_absent(mgf_hash.params) || trailer != 1)
        return 0;
    // The salt must be as long as the digest: 32 bytes for SHA-256, 48 for SHA-384 and 64 for
    // SHA-512. SHA-256 with a salt of 20 falls through to 0.
    if (oid_equal(hash.algorithm, {2, 16, 840, 1, 101, 3, 4, 2, 1}) && salt == 32) return 13;
    if (oid_equal(hash.algorithm, {2, 16, 840, 1, 101, 3, 4, 2, 2}) && salt == 48) return 14;
    if (oid_equal(hash.algorithm, {2, 16, 840, 1, 101, 3, 4, 2, 3}) && salt == 64) return 15;
    return 0;
}

// Gives the signature algorithm's number, or 0 when it is not known. An unknown algorithm is no
// error, so such a certificate can still be described.
int signature_algorithm(const AlgorithmId& ai) {
    struct Entry {
        std::initializer_list<int> oid;
        int code;
    };
    // Number 3 appears twice because RSA with SHA-1 has two identifiers in use.
    static const Entry kTable[] = {
        {{1, 2, 840, 113549, 1, 1, 4}, 2},  {{1, 2, 840, 113549, 1, 1, 5}, 3},
        {{1, 3, 14, 3, 2, 29}, 3},          {{1, 2, 840, 113549, 1, 1, 11}, 4},
        {{1, 2, 840, 113549, 1, 1, 12}, 5}, {{1, 2, 840, 113549, 1, 1, 13}, 6},
        {{1, 2, 840, 10040, 4, 3}, 7},      {{2, 16, 840, 1, 101, 3, 4, 3, 2}, 8},
        {{1, 2, 840, 10045, 4, 1}, 9},      {{1, 2, 840, 10045, 4, 3, 2}, 10},
        {{1, 2, 840, 10045, 4, 3, 3}, 11},  {{1, 2, 840, 10045, 4, 3, 4}, 12},
    };
    // Ed25519 is defined without parameters, so even a NULL makes it unknown.
    if (oid_equal(ai.algorithm, {1, 3, 101, 112})) return ai.params.empty() ? 16 : 0;
    if (oid_equal(ai.algorithm, {1, 2, 840, 113549, 1, 1, 10})) return pss_algorithm(ai.params);
    for (const auto& e : kTable)
        if (oid_equal(ai.algorithm, e.oid)) return e.code;
    return 0;
}

// These numbers select the branch in parse_public_key, so the two must change together; 0 means
// unknown.
int public_key_algorithm(const Oid& oid) {
    if (oid_equal(oid, {1, 2, 840, 113549, 1, 1, 1})) return 1;
    if (oid_equal(oid, {1, 2, 840, 10040, 4, 1})) return 2;
    if (oid_equal(oid, {1, 2, 840, 10045, 2, 1})) return 3;
    if (oid_equal(oid, {1, 3, 101, 112})) return 4;
    return 0;
}

Result<std::string> positive_integer(DerReader& r, const char* what) {
    std::string_view v;
    if (!r.read_big_integer(v)) return fail(format("x509: invalid %s", what));
    // Zero is refused along with negatives. The search for a non-zero byte catches it at any
    // length, an empty value included.
    if (is_negative(v) || v.find_first_not_of('\0') == std::string_view::npos)
        return fail(format("x509: %s is not a positive number", what));
    return big_integer_text(v);
}

// Reads the key according to the number from public_key_algorithm. `key_bits` is the key itself,
// while `spki` is the whole enclosing element, needed only for OpenSSL's check of elliptic curve
// points.
Result<PublicKeyFields> parse_public_key(int algorithm, const AlgorithmId& ai,
                                         const BitString& key_bits, std::string_view spki) {
    std::string key = right_align(key_bits);
    DerReader der(key);
    PublicKeyFields out;
    switch (algorithm) {
        case 1: {
            // RSA keys must carry the explicit NULL; unlike the hashes in PSS parameters, a
            // missing one is an error here.
            if (ai.params != kNullParams) return fail("x509: RSA key missing NULL parameters");
            std::string_view seq;
            if (!der.read(tag::kSequence, seq)) return fail("x509: invalid RSA public key");
            DerReader r(seq);
            auto n = positive_integer(r, "RSA modulus");
            if (!n) return std::unexpected(n.error());
            long long e;
            if (!r.read_int64(e)) return fail("x509: invalid RSA public exponent");
            if (e <= 0) return fail("x509: RSA public exponent is not a positive number");
            out.kind = KeyKind::kRsa;
            out.N = *n;
            out.E = std::to_string(e);
            return out;
        }
        case 2: {
            std::string_view y;
            if (!der.read_big_integer(y)) return fail("x509: invalid DSA public key");
            // A DSA key is spread over two places: the public value y is in the key bits, and the
            // shared p, q and g are in the algorithm's parameters.
            DerReader pd(ai.params);
            std::string_view seq, p, q, g;
            if (!pd.read(tag::kSequence, seq)) return fail("x509: invalid DSA parameters");
            DerReader r(seq);
            if (!r.read_big_integer(p) || !r.read_big_integer(q) || !r.read_big_integer(g))
                return fail("x509: invalid DSA parameters");
            for (auto v : {y, p, q, g})
                if (is_negative(v) || v.find_first_not_of('\0') == std::string_view::npos)
                    return fail("x509: zero or negative DSA parameter");
            out.kind = KeyKind::kDsa;
            out.DsaY = big_integer_text(y);
            out.P = big_integer_text(p);
            out.Q = big_integer_text(q);
            out.G = big_integer_text(g);
            return out;
        }
        case 3: {
            Oid curve;
            if (!DerReader(ai.params).read_oid(curve))
                return fail("x509: invalid ECDSA parameters");
            // Bytes in one coordinate, which is the curve's size rounded up: P-521 needs 66, as 65
            // bytes hold only 520 bits. Zero marks a curve not listed.
            size_t byte_len = 0;
            if (oid_equal(curve, {1, 3, 132, 0, 33})) byte_len = 28;
            if (oid_equal(curve, {1, 2, 840, 10045, 3, 1, 7})) byte_len = 32;
            if (oid_equal(curve, {1, 3, 132, 0, 34})) byte_len = 48;
            if (oid_equal(curve, {1, 3, 132, 0, 35})) byte_len = 66;
            if (byte_len == 0) return fail("x509: unsupported elliptic curve");
            // Only uncompressed points on the curve; OpenSSL checks the latter.
            const unsigned char* p = reinterpret_cast<const unsigned char*>(spki.data());
            // d2i_PUBKEY moves the pointer it is given, which is why a separate `p` is passed.
            crypto::PkeyPtr check(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
            // A failed decode leaves entries in the thread's OpenSSL error queue, where a later,
            // unrelated call could report them as its own.
            ERR_clear_error();
            // An uncompressed point is the byte 04 followed by x and y, so a P-256 key has 1 + 2 *
            // 32 = 65 bytes. Compressed points start with 02 or 03 and are refused.
            if (key.size() != 1 + 2 * byte_len || key[0] != 0x04 || !check)
                return fail("x509: failed to unmarshal elliptic curve point");
            // Coordinates are unsigned, but big_integer_text reads two's complement. The zero in
            // front stops an x starting with 0x80 or above from coming out negative.
            std::string x = std::string("\0", 1) + key.substr(1, byte_len);
            std::string y = std::string("\0", 1) + key.substr(1 + byte_len);
            out.kind = KeyKind::kEcdsa;
            out.X = big_integer_text(x);
            out.Y = big_integer_text(y);
            return out;
        }
        case 4:
            if (!ai.params.empty())
                return fail("x509: Ed25519 key encoded with illegal parameters");
            if (key.size() != 32) return fail("x509: wrong Ed25519 public key size");
            out.kind = KeyKind::kEd25519;
            out.ed25519 = key;
            return out;
    }
    // An unknown algorithm ends here with the default fields rather than an error; its bytes
    // remain available in RawSubjectPublicKeyInfo.
    return out;
}

// Attribute values: the string kinds a name may use, decoded to UTF-8 text.
Result<std::string> attribute_text(uint8_t t, std::string_view v) {
    auto all = [&](auto pred) {
        for (unsigned char c : v)
            if (!pred(c)) return false;
        return true;
    };
    switch (t) {
        case tag::kT61String:
            // The bytes are passed on unchanged, with no character set conversion, so this text
            // need not be valid UTF-8.
            return std::string(v);
        case tag::kPrintableString:
            // The two short ranges cover the apostrophe with both brackets, and the characters
            // from "+" to "/". The asterisk and ampersand are not in the standard set but are
            // accepted too.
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
                // The lead byte tells the length of the sequence. A continuation byte in that
                // place, or one from 0xF8 up, gives 0 and is refused, as is a sequence running
                // past the end.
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
                    cp = (cp << 6) | (cc & 0x3F);
                }
                // The smallest code point that needs each length. An overlong form is refused: C0
                // 80 decodes to 0, below the 0x80 that two bytes require. Surrogates and values
                // above 10FFFF are refused as well.
                static const unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
                if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                    return fail("invalid UTF-8 string");
                i += n;
            }
            return std::string(v);
        }
        case tag::kBmpString: {
            if (v.size() % 2 != 0) return fail("invalid BMPString");
            // One terminating zero character is dropped, as some encoders write one; further zeros
            // stay in the text.
            if (v.size() >= 2 && v[v.size() - 1] == 0 && v[v.size() - 2] == 0) v.remove_suffix(2);
            std::string out;
            // Appends one code point as UTF-8. It checks nothing itself, so the loop below must
            // not hand it a surrogate.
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
                // 10000 + (3D << 10) + 200 = 1F600, all in hexadecimal. The bound makes sure the
                // second unit exists.
                if (u >= 0xD800 && u < 0xDC00 && i + 3 < v.size()) {
                    unsigned lo =
                        static_cast<uint8_t>(v[i + 2]) << 8 | static_cast<uint8_t>(v[i + 3]);
                    if (lo >= 0xDC00 && lo < 0xE000) {
                        put(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                        // Steps over the low surrogate; the loop's own step then passes the high
                        // one.
                        i += 2;
                        continue;
                    }
                }
                // A surrogate without its partner becomes the replacement character U+FFFD rather
                // than an error, unlike bad UTF-8, which is refused.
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
    return fail(format("unsupported string type: %d", t));
}

// Flattens the name: attributes go into Names in the order met, and the well-known ones also into
// their own fields. Which attributes shared a set is not kept. An empty sequence is valid and
// leaves Names at nullopt.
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
            // One unreadable attribute fails the whole name, and with it the certificate.
            if (!text)
                return fail("x509: invalid RDNSequence: invalid attribute value: " +
                            text.error().message);
            attr.Value = *text;
            if (!name.Names) name.Names.emplace();
            name.Names->push_back(attr);
            const Oid& t = attr.Type;
            // The named fields share the prefix 2.5.4 and differ in the last arc. Other
            // attributes, such as an e-mail address, are found in Names only.
            if (t.size() == 4 && t[0] == 2 && t[1] == 5 && t[2] == 4) {
                switch (t[3]) {
                    // The common name and serial number are single strings, so a repeated
                    // attribute replaces the earlier one; the remaining kinds collect their values
                    // in lists.
                    case 3:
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

// Reads exactly `n` digits at `pos` and fails, without reading past the end, when the text is too
// short. Signs and spaces are not accepted.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// UTCTime (YYMMDDhhmm[ss]) and GeneralizedTime (YYYYMMDDhhmmss[.fff]), then "Z" or an
// offset of ±hhmm; the result is the instant in UTC.
Result<Instant> parse_time(uint8_t t, std::string_view s) {
    using namespace std::chrono;
    int year, mon, day, hour, min, sec = 0;
    size_t pos;
    long long nanos = 0;
    bool ok;
    if (t == tag::kUtcTime) {
        ok = digits(s, 0, 2, year) && digits(s, 2, 2, mon) && digits(s, 4, 2, day) &&
             digits(s, 6, 2, hour) && digits(s, 8, 2, min);
        pos = 10;
        // Seconds may be left out of a UTCTime. A digit here means they are present and both must
        // be; otherwise `pos` already points at the zone.
        if (ok && pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            ok = digits(s, pos, 2, sec);
            pos += 2;
        }
        // Two-digit years cover 1950 to 2049: 49 becomes 2049 and 50 becomes 1950.
        year += year < 50 ? 2000 : 1900;
    } else {
        ok = digits(s, 0, 4, year) && digits(s, 4, 2, mon) && digits(s, 6, 2, day) &&
             digits(s, 8, 2, hour) && digits(s, 10, 2, min) && digits(s, 12, 2, sec);
        pos = 14;
        if (ok && pos < s.size() && s[pos] == '.') {
            size_t start = ++pos;
            while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
            size_t n = pos - start;
            // Fractions are written without trailing zeros, at most to the nanosecond.
            ok = n > 0 && n <= 9 && s[pos - 1] != '0';
            // Pads the fraction to nine digits so that it counts nanoseconds: ".25" becomes
            // 250000000.
            for (size_t i = 0; ok && i < 9; ++i)
                nanos = nanos * 10 + (i < n ? s[start + i] - '0' : 0);
        }
    }
    long long offset = 0;
    if (ok && pos < s.size() && s[pos] == 'Z') {
        ++pos;
    } else if (ok && pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        // An offset of zero has to be written "Z", so "+0000" is refused.
        ok = digits(s, pos + 1, 2, oh) && digits(s, pos + 3, 2, om) && oh < 24 && om < 60 &&
             (oh != 0 || om != 0);
        offset = (s[pos] == '-' ? -1 : 1) * (oh * 3600LL + om * 60LL);
        pos += 5;
    } else {
        ok = false;
    }
    year_month_day ymd{std::chrono::year(year), month(static_cast<unsigned>(mon)),
                       std::chrono::day(static_cast<unsigned>(day))};
    // The text must be used up, and ok() rejects dates that do not exist, such as 30 February. A
    // leap second written as 60 is refused too.
    if (!ok || pos != s.size() || !ymd.ok() || hour > 23 || min > 59 || sec > 59)
        return fail(t == tag::kUtcTime ? "x509: malformed UTCTime"
                                       : "x509: malformed GeneralizedTime");
    // An offset says how far local time is ahead of UTC, so it is subtracted: 12:00:00+0200 is
    // 10:00:00 in UTC. Crossing midnight carries into the date, as the sum is made on a time
    // point.
    return Instant{sys_days(ymd) + hours(hour) + minutes(min) + seconds(sec) - seconds(offset),
                   static_cast<long>(nanos)};
}

Status parse_validity(std::string_view content, CertificateFields& cert) {
    DerReader r(content);
    // The two times stand in this order in the sequence, so the pointer list fixes which field
    // gets which. Their order in time is not compared.
    for (Instant* out : {&cert.NotBefore, &cert.NotAfter}) {
        uint8_t t = 0;
        std::string_view v;
        // parse_time treats whatever is not a UTCTime as a GeneralizedTime, so other tags have to
        // be stopped here.
        if (!r.peek_tag(tag::kUtcTime) && !r.peek_tag(tag::kGeneralizedTime))
            return fail("x509: unsupported time format");
        r.read_any(t, v);
        auto tp = parse_time(t, v);
        if (!tp) return std::unexpected(tp.error());
        *out = *tp;
    }
    return {};
}

// Splits the list into identifier, critical flag and raw value without interpreting the values;
// process_extensions does that once the whole list is in place.
Status parse_extension_list(std::string_view content, CertificateFields& cert) {
    DerReader outer(content);
    std::string_view seq;
    if (!outer.read(tag::kSequence, seq)) return fail("x509: malformed extensions");
    DerReader r(seq);
    while (!r.empty()) {
        std::string_view ext_der;
        if (!r.read(tag::kSequence, ext_der)) return fail("x509: malformed extension");
        DerReader e(ext_der);
        Extension ext;
        std::string_view id_content, value;
        if (!e.read(tag::kOid, id_content) || !parse_oid(id_content, ext.Id))
            return fail("x509: malformed extension OID field");
        // The flag defaults to false and DER omits it then, so only a flag that is present but
        // malformed is an error.
        if (e.peek_tag(tag::kBoolean) && !e.read_boolean(ext.Critical))
            return fail("x509: malformed extension critical field");
        if (!e.read(tag::kOctetString, value)) return fail("x509: malformed extension value field");
        ext.Value = std::string(value);
        if (!cert.Extensions) cert.Extensions.emplace();
        // X.509 allows each extension once. Refusing repeats here lets process_extensions assign
        // its fields without checking whether they were already set.
        for (const auto& seen : *cert.Extensions)
            if (seen.Id == ext.Id)
                return fail("x509: certificate contains duplicate extension with OID \"" +
                            oid_text(id_content) + "\"");
        cert.Extensions->push_back(std::move(ext));
    }
    return {};
}

}  // namespace

// Gives the decimal text of a two's complement integer of any length. OpenSSL reads unsigned
// bytes, so a negative value is first turned into its magnitude and the sign put back afterwards.
std::string big_integer_text(std::string_view twos) {
    std::string magnitude(twos);
    bool negative = is_negative(twos);
    if (negative) {
        // Two's complement to magnitude: invert and add one.
        for (auto& c : magnitude) c = static_cast<char>(~static_cast<uint8_t>(c));
        // Adds one from the last byte and carries on only while a byte wraps to zero. For ff 00
        // the inverted bytes are 00 ff; the ff wraps, the carry makes 01 00, and the text is
        // "-256".
        for (size_t i = magnitude.size(); i-- > 0;) {
            uint8_t b = static_cast<uint8_t>(magnitude[i]) + 1;
            magnitude[i] = static_cast<char>(b);
            if (b != 0) break;
        }
    }
    BnPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(magnitude.data()),
                       static_cast<int>(magnitude.size()), nullptr));
    // BN_bin2bn returns null when it cannot allocate; "0" then stands in for the number.
    if (!bn) return "0";
    BN_set_negative(bn.get(), negative ? 1 : 0);
    return bn_text(bn.get());
}

// Takes the content bytes of an identifier, without tag and length. Arcs are built as big numbers,
// so one beyond any machine integer still prints in full. An arc cut off before its last byte adds
// nothing, so callers check the encoding beforehand.
std::string oid_text(std::string_view content) {
    std::string out;
    BnPtr value(BN_new());
    bool first = true;
    for (unsigned char b : content) {
        // Each byte carries seven bits of the arc, highest first, and a set top bit says that more
        // follow: 86 48 gives 6 * 128 + 72 = 840.
        BN_lshift(value.get(), value.get(), 7);
        BN_add_word(value.get(), b & 0x7f);
        if (b & 0x80) continue;
        if (first) {
            // The first number packs two arcs as 40 * a + b, where a is at most 2 and b is below
            // 40 unless a is 2. So 42 gives "1.2", and 85, being 80 or more, gives "2.5". The bit
            // count is tested first because BN_get_word cannot represent a very large number.
            if (BN_num_bits(value.get()) <= 7 && BN_get_word(value.get()) < 80) {
                unsigned long v = BN_get_word(value.get());
                out += std::to_string(v / 40) + "." + std::to_string(v % 40);
            } else {
                BN_sub_word(value.get(), 80);
                out += "2." + bn_text(value.get());
            }
            first = false;
        } else {
            out += "." + bn_text(value.get());
        }
        // The next arc must start from zero, or its bits would be shifted in behind this one's.
        BN_zero(value.get());
    }
    return out;
}

std::string ip_text(std::string_view ip) {
    auto b = [&](size_t i) { return static_cast<unsigned>(static_cast<uint8_t>(ip[i])); };
    // An IPv4 address mapped into IPv6, ten zero bytes and then ff ff, is printed in its dotted
    // form, so it reads the same as the 4-byte address.
    bool mapped = ip.size() == 16 &&
                  ip.substr(0, 10).find_first_not_of('\0') == std::string_view::npos &&
                  b(10) == 0xff && b(11) == 0xff;
    if (ip.size() == 4 || mapped) {
        size_t o = ip.size() - 4;
        return format("%u.%u.%u.%u", b(o), b(o + 1), b(o + 2), b(o + 3));
    }
    // Other lengths have no text form. Callers in the extension decoders check the length first,
    // so they do not meet this empty result.
    if (ip.size() != 16) return "";
    unsigned groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = b(2 * i) << 8 | b(2 * i + 1);
    // The longest run of two or more zero groups (the first of equals) becomes "::".
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // The strict comparison keeps the first of two equal runs, and a lone zero group is left
        // as "0": 2001:db8:0:0:1:0:0:1 prints as "2001:db8::1:0:0:1".
        if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
        i = j == i ? i + 1 : j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            // Skips the rest of the run; the loop's own step accounts for the last group.
            i += best_len - 1;
            continue;
        }
        // After "::" no further colon is needed, and the first group has none before it.
        if (!out.empty() && out.back() != ':') out += ':';
        out += format("%x", groups[i]);
    }
    return out;
}

// A loose check on form: labels separated by dots, none of them empty, made of printable ASCII
// without spaces. Wildcards and underscores therefore pass. The empty name also passes, so a
// caller that needs a name has to test for it.
bool domain_labels_valid(std::string_view domain) {
    if (domain.empty()) return true;
    if (domain.back() == '.') return false;  // an absolute name
    for (std::string_view label : split(domain, '.')) {
        if (label.empty()) return false;
        for (unsigned char c : label)
            if (c < 33 || c > 126) return false;
    }
    return true;
}

// Works through the certificate with two readers: `outer` for the three top-level parts and `tbs`
// for the signed content. Each read moves its reader on, so the blocks below cannot be reordered.
Result<CertificateFields> parse_certificate(std::string_view der) {
    CertificateFields cert;
    DerReader input(der);
    std::string_view raw;
    if (!input.read_element(tag::kSequence, raw)) return fail("x509: malformed certificate");
    // The element must span the whole input, so a second certificate or stray bytes after the
    // first are an error.
    if (raw.size() != der.size()) return fail("x509: trailing data");
    cert.Raw = std::string(raw);
    std::string_view cert_seq;
    // The result needs no test, as read_element has already matched this tag and length. The same
    // holds for the other elements that are read whole first and then opened.
    DerReader(raw).read(tag::kSequence, cert_seq);
    DerReader outer(cert_seq);

    std::string_view tbs_whole, tbs_content;
    if (!outer.read_element(tag::kSequence, tbs_whole))
        return fail("x509: malformed tbs certificate");
    // Kept with its tag and length, because the signature is computed over exactly these bytes.
    cert.RawTBSCertificate = std::string(tbs_whole);
    DerReader(tbs_whole).read(tag::kSequence, tbs_content);
    DerReader tbs(tbs_content);

    // The version is left out when it is the default, and the encoded number is one less than the
    // usual name: absent or 0 is version 1, and 2 is version 3.
    long long version = 0;
    bool has_version;
    std::string_view version_wrap;
    if (!tbs.read_optional(tag::context_constructed(0), version_wrap, has_version))
        return fail("x509: malformed version");
    if (has_version) {
        DerReader v(version_wrap);
        if (!v.read_int64(version) || !v.empty() || version < 0)
            return fail("x509: malformed version");
    }
    if (version > 2) return fail("x509: invalid version");
    cert.Version = static_cast<int>(version) + 1;

    std::string_view serial;
    if (!tbs.read_big_integer(serial)) return fail("x509: malformed serial number");
    cert.SerialNumber = big_integer_text(serial);

    std::string_view sig_ai, outer_sig_ai;
    if (!tbs.read(tag::kSequence, sig_ai))
        return fail("x509: malformed signature algorithm identifier");
    if (!outer.read(tag::kSequence, outer_sig_ai))
        return fail("x509: malformed algorithm identifier");
    // X.509 states the algorithm twice, inside and outside the signed part. The contents are
    // compared byte for byte, so a difference in the parameters alone is also refused.
    if (sig_ai != outer_sig_ai)
        return fail("x509: inner and outer signature algorithm identifiers don't match");
    auto sig_alg = parse_algorithm(sig_ai);
    if (!sig_alg) return std::unexpected(sig_alg.error());
    cert.SignatureAlgorithm = signature_algorithm(*sig_alg);

    std::string_view issuer;
    // Read as a whole element because both forms are needed: the exact bytes for RawIssuer and the
    // decoded name for Issuer. The subject is treated in the same way.
    if (!tbs.read_element(tag::kSequence, issuer)) return fail("x509: malformed issuer");
    cert.RawIssuer = std::string(issuer);
    auto issuer_name = parse_name(issuer);
    if (!issuer_name) return std::unexpected(issuer_name.error());
    cert.Issuer = std::move(*issuer_name);

    std::string_view validity;
    if (!tbs.read(tag::kSequence, validity)) return fail("x509: malformed validity");
    if (auto st = parse_validity(validity, cert); !st) return std::unexpected(st.error());

    std::string_view subject;
    if (!tbs.read_element(tag::kSequence, subject)) return fail("x509: malformed subject");
    cert.RawSubject = std::string(subject);
    auto subject_name = parse_name(subject);
    if (!subject_name) return std::unexpected(subject_name.error());
    cert.Subject = std::move(*subject_name);

    std::string_view spki, spki_content, pk_ai;
    if (!tbs.read_element(tag::kSequence, spki)) return fail("x509: malformed spki");
    cert.RawSubjectPublicKeyInfo = std::string(spki);
    DerReader(spki).read(tag::kSequence, spki_content);
    DerReader spki_reader(spki_content);
    if (!spki_reader.read(tag::kSequence, pk_ai))
        return fail("x509: malformed public key algorithm identifier");
    auto key_alg = parse_algorithm(pk_ai);
    if (!key_alg) return std::unexpected(key_alg.error());
    // May be 0 for an unknown algorithm; parse_public_key then returns empty fields and parsing
    // goes on.
    cert.PublicKeyAlgorithm = public_key_algorithm(key_alg->algorithm);
    BitString key_bits;
    if (!spki_reader.read_bit_string(key_bits)) return fail("x509: malformed subjectPublicKey");
    auto key = parse_public_key(cert.PublicKeyAlgorithm, *key_alg, key_bits, spki);
    if (!key) return std::unexpected(key.error());
    cert.PublicKey = std::move(*key);

    // The unique identifiers exist from version 2 and extensions from version 3. In an older
    // certificate they are not looked for, so Extensions stays unset.
    if (cert.Version > 1) {
        if (!tbs.skip_optional(tag::context(1))) return fail("x509: malformed issuerUniqueID");
        if (!tbs.skip_optional(tag::context(2))) return fail("x509: malformed subjectUniqueID");
        if (cert.Version == 3) {
            std::string_view exts;
            bool present;
            if (!tbs.read_optional(tag::context_constructed(3), exts, present))
                return fail("x509: malformed extensions");
            if (present) {
                // The list has to be complete before it is interpreted, as process_extensions
                // works from cert.Extensions.
                if (auto st = parse_extension_list(exts, cert); !st)
                    return std::unexpected(st.error());
                if (auto st = process_extensions(cert); !st) return std::unexpected(st.error());
            }
        }
    }

    BitString signature;
    // The signature is the last of the three outer parts, so it can be read only after the signed
    // content and the outer algorithm. It is stored here, not verified.
    if (!outer.read_bit_string(signature)) return fail("x509: malformed signature");
    cert.Signature = right_align(signature);
    return cert;
}

}  // namespace certnook::store
