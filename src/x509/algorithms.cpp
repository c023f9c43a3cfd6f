/*
 * Turns DER algorithm identifiers and key bits into small integer codes and text fields.
 * parse_algorithm splits an identifier into its OID and raw parameters; signature_algorithm and
 * public_key_algorithm map identifiers to codes, with 0 for unknown. The two numberings are
 * separate, so a code from one means nothing in the other. A key code selects the branch in
 * parse_public_key, which checks parameters and key bits before filling the fields.
 * AlgorithmId.params is a view, so the bytes behind it must outlive the identifier.
 */
#include "x509/algorithms.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include "base/strings.h"
#include "crypto/ossl.h"
#include "x509/text.h"

namespace certnook::x509 {

Result<AlgorithmId> parse_algorithm(std::string_view seq_content) {
    DerReader r(seq_content);
    AlgorithmId ai;
    if (!r.read_oid(ai.algorithm)) return fail("x509: malformed OID");
    if (r.empty()) return ai;
    uint8_t t;
    std::string_view content;
    if (!r.read_any(t, content, &ai.params)) return fail("x509: malformed parameters");
    return ai;
}

namespace {

// Tests the sign bit of a two's complement integer: 0x80 is negative, while 0x00 0x80 is positive
// 128.
bool is_negative(std::string_view twos) {
    return !twos.empty() && (static_cast<uint8_t>(twos[0]) & 0x80);
}

// The explicit length keeps the second byte; without it the view would end at the 0x00.
constexpr std::string_view kNullParams("\x05\x00", 2);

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
    // Stands when the trailer field is absent, so the later test for 1 accepts both an omitted and
    // a written default.
    long long trailer = 1;
    bool has_trailer;
    if (!r.read_optional(tag::context_constructed(3), trailer_wrap, has_trailer)) return 0;
    if (has_trailer && !DerReader(trailer_wrap).read_int64(trailer)) return 0;

    // Each wrapper holds a whole SEQUENCE, while parse_algorithm expects only its content, so the
    // outer header is peeled off first.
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
    // The parameters of the mask function are themselves a whole AlgorithmIdentifier, so the same
    // lambda reads the inner hash.
    if (!read_ai(mgf.params, mgf_hash)) return 0;
    if (!null_or_absent(hash.params) || !oid_equal(mgf.algorithm, {1, 2, 840, 113549, 1, 1, 8}) ||
        mgf_hash.algorithm != hash.algorithm || !null_or_absent(mgf_hash.params) || trailer != 1)
        return 0;
    // The salt length must equal the digest size in bytes: SHA-256 with 32 gives 13, but SHA-256
    // with 20 falls through to 0.
    if (oid_equal(hash.algorithm, {2, 16, 840, 1, 101, 3, 4, 2, 1}) && salt == 32) return 13;
    if (oid_equal(hash.algorithm, {2, 16, 840, 1, 101, 3, 4, 2, 2}) && salt == 48) return 14;
    if (oid_equal(hash.algorithm, {2, 16, 840, 1, 101, 3, 4, 2, 3}) && salt == 64) return 15;
    return 0;
}

}  // namespace

int signature_algorithm(const AlgorithmId& ai) {
    struct Entry {
        std::initializer_list<int> oid;
        int code;
    };
    // Matches on the OID alone and ignores parameters. Two OIDs for SHA-1 with RSA share code 3.
    static const Entry kTable[] = {
        {{1, 2, 840, 113549, 1, 1, 4}, 2},  {{1, 2, 840, 113549, 1, 1, 5}, 3},
        {{1, 3, 14, 3, 2, 29}, 3},          {{1, 2, 840, 113549, 1, 1, 11}, 4},
        {{1, 2, 840, 113549, 1, 1, 12}, 5}, {{1, 2, 840, 113549, 1, 1, 13}, 6},
        {{1, 2, 840, 10040, 4, 3}, 7},      {{2, 16, 840, 1, 101, 3, 4, 3, 2}, 8},
        {{1, 2, 840, 10045, 4, 1}, 9},      {{1, 2, 840, 10045, 4, 3, 2}, 10},
        {{1, 2, 840, 10045, 4, 3, 3}, 11},  {{1, 2, 840, 10045, 4, 3, 4}, 12},
    };
    if (oid_equal(ai.algorithm, {1, 3, 101, 112})) return ai.params.empty() ? 16 : 0;
    if (oid_equal(ai.algorithm, {1, 2, 840, 113549, 1, 1, 10})) return pss_algorithm(ai.params);
    for (const auto& e : kTable)
        if (oid_equal(ai.algorithm, e.oid)) return e.code;
    return 0;
}

int public_key_algorithm(const Oid& oid) {
    if (oid_equal(oid, {1, 2, 840, 113549, 1, 1, 1})) return 1;
    if (oid_equal(oid, {1, 2, 840, 10040, 4, 1})) return 2;
    if (oid_equal(oid, {1, 2, 840, 10045, 2, 1})) return 3;
    if (oid_equal(oid, {1, 3, 101, 112})) return 4;
    return 0;
}

namespace {

// Reads the next INTEGER and advances the caller's reader, so calls must follow the encoded order.
// A value made up only of 0x00 bytes counts as zero and is refused.
Result<std::string> positive_integer(DerReader& r, const char* what) {
    std::string_view v;
    if (!r.read_big_integer(v)) return fail(strprintf("x509: invalid %s", what));
    if (is_negative(v) || v.find_first_not_of('\0') == std::string_view::npos)
        return fail(strprintf("x509: %s is not a positive number", what));
    return big_integer_text(v);
}

}  // namespace

Result<PublicKeyFields> parse_public_key(int algorithm, const AlgorithmId& ai,
                                         const BitString& key_bits, std::string_view spki) {
    // Owns the bytes that der and the views taken from it refer to, so it has to live until the
    // fields are filled.
    std::string key = right_align(key_bits);
    DerReader der(key);
    PublicKeyFields out;
    switch (algorithm) {
        case 1: {
            // Stricter than null_or_absent: leaving the parameters out is an error for RSA keys.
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
            // Doubles as the unsupported-curve flag while it stays 0. Widths are field sizes
            // rounded up to bytes, so the 521-bit curve needs 66.
            size_t byte_len = 0;
            if (oid_equal(curve, {1, 3, 132, 0, 33})) byte_len = 28;
            if (oid_equal(curve, {1, 2, 840, 10045, 3, 1, 7})) byte_len = 32;
            if (oid_equal(curve, {1, 3, 132, 0, 34})) byte_len = 48;
            if (oid_equal(curve, {1, 3, 132, 0, 35})) byte_len = 66;
            if (byte_len == 0) return fail("x509: unsupported elliptic curve");
            // Only uncompressed points on the curve; OpenSSL checks the latter.
            const unsigned char* p = reinterpret_cast<const unsigned char*>(spki.data());
            // d2i_PUBKEY advances the pointer it is given, hence the local p. It decodes the whole
            // spki, not key, and yields null on failure.
            crypto::PkeyPtr check(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
            // A failed decode leaves entries in the thread's OpenSSL error queue, where a later
            // call could mistake them for its own.
            ERR_clear_error();
            // One marker byte and two coordinates: 65 bytes for a 32-byte curve.
            if (key.size() != 1 + 2 * byte_len || key[0] != 0x04 || !check)
                return fail("x509: failed to unmarshal elliptic curve point");
            // Coordinates are unsigned, and the added zero byte keeps one with its top bit set
            // from reading as negative. The size check above guarantees that both halves are
            // byte_len long.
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
    return out;
}

// Attribute values: the string kinds a name may use, decoded to UTF-8 text.
}  // namespace certnook::x509
