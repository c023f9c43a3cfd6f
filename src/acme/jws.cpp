/*
 * Holds the P-256 account key and signs ACME requests with it. FromKey checks the key and derives
 * its JWK once; sign_request and thumbprint() then reuse that text. sign_request builds the
 * protected header, signs it together with the payload and wraps the three encoded parts in JSON.
 * The DNS-01 value hashes a challenge token joined to the key's thumbprint.
 */
#include "acme/jws.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "crypto/encoding.h"
#include "json/writer.h"

namespace certnook::acme {
namespace {

using BnPtr = std::unique_ptr<BIGNUM, crypto::Deleter<BN_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, crypto::Deleter<ECDSA_SIG_free>>;

constexpr int kCoordinateBytes = 32;  // P-256

// Returns the coordinate as exactly 32 big-endian bytes, as a JWK requires. A value that fits in
// 31 bytes gets one leading zero byte; dropping it would change the JWK and its thumbprint.
Result<std::string> coordinate(EVP_PKEY* key, const char* param) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, param, &raw) != 1)
        return fail(crypto::openssl_error("cannot read the account key"));
    BnPtr bn(raw);
    std::string out(kCoordinateBytes, '\0');
    if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), kCoordinateBytes) !=
        kCoordinateBytes)
        return fail("account key coordinate out of range");
    return out;
}

std::string b64(std::string_view bytes) {
    return crypto::base64url_encode(bytes);
}

}  // namespace

// Returns the 32 raw digest bytes, not hex; callers here base64url-encode them.
std::string sha256(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(md), len);
}

Result<AccountKey> AccountKey::Generate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) return fail(crypto::openssl_error("account key generation failed"));
    return FromKey(crypto::PkeyPtr(key));
}

Result<AccountKey> AccountKey::FromKey(crypto::PkeyPtr key) {
    char group[64] = {0};
    size_t group_len = 0;
    if (!key ||
        EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &group_len) != 1 ||
        std::string_view(group, group_len) != "prime256v1")
        return fail("account key is not a P-256 key");
    auto x = coordinate(key.get(), OSSL_PKEY_PARAM_EC_PUB_X);
    if (!x) return std::unexpected(x.error());
    auto y = coordinate(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y);
    if (!y) return std::unexpected(y.error());
    AccountKey out;
    out.key_ = std::move(key);
    json::Writer w;
    // thumbprint() hashes this exact text, so reordering the members would change the thumbprint
    // and each DNS-01 value made from it.
    w.begin_object()
        .member("crv", "P-256")
        .member("kty", "EC")
        .member("x", b64(*x))
        .member("y", b64(*y));
    out.jwk_ = w.end_object().take();
    return out;
}

std::string AccountKey::thumbprint() const {
    return b64(sha256(jwk_));
}

// OpenSSL produces an ECDSA signature as a DER sequence of two integers, so it is decoded and
// rewritten in the fixed-width form ES256 uses.
Result<std::string> AccountKey::sign(std::string_view data) const {
    crypto::MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(),
                                      nullptr) != 1)
        return fail(crypto::openssl_error("signing failed"));
    size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    // With no buffer this call gives only the maximum size. The second call sets len to the real
    // length, which can be shorter, so the decoder gets len and not der.size().
    if (EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1)
        return fail(crypto::openssl_error("signing failed"));
    std::string der(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len, in,
                       data.size()) != 1)
        return fail(crypto::openssl_error("signing failed"));
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
    if (!sig) return fail(crypto::openssl_error("signing failed"));
    std::string raw(2 * static_cast<size_t>(kCoordinateBytes), '\0');
    auto* out = reinterpret_cast<unsigned char*>(raw.data());
    // R fills bytes 0 to 31 and S bytes 32 to 63, each padded with leading zeros.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, kCoordinateBytes) != kCoordinateBytes ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + kCoordinateBytes, kCoordinateBytes) !=
            kCoordinateBytes)
        return fail("signature out of range");
    return raw;
}

Result<std::string> sign_request(const AccountKey& key, const std::string& kid,
                                 const std::string& nonce, const std::string& url,
                                 const std::string& payload) {
    json::Writer header;
    header.begin_object().member("alg", "ES256");
    if (kid.empty()) {
        header.key("jwk").raw(key.jwk());
    } else {
        header.member("kid", kid);
    }
    header.member("nonce", nonce).member("url", url).end_object();
    std::string protected_b64 = b64(header.str());
    std::string payload_b64 = b64(payload);
    // The signature covers the encoded strings, so the same two strings must go into the body
    // unchanged. With an empty payload the signed text ends in the dot.
    auto sig = key.sign(protected_b64 + "." + payload_b64);
    if (!sig) return std::unexpected(sig.error());
    json::Writer body;
    body.begin_object()
        .member("protected", protected_b64)
        .member("payload", payload_b64)
        .member("signature", b64(*sig))
        .end_object();
    return body.take();
}

std::string dns01_value(const std::string& token, const std::string& thumbprint) {
    return b64(sha256(token + "." + thumbprint));
}

}  // namespace certnook::acme
