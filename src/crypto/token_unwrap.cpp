#include "crypto/token_unwrap.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <cstdint>

#include "crypto/constant_time.h"
#include "crypto/encoding.h"
#include "crypto/rsa_keys.h"

namespace certnook::crypto {
namespace {

constexpr size_t kSyntheticKeySize = 32;
// 0x00 0x02, at least eight padding bytes, the 0x00 separator, then the longest key.
constexpr size_t kMinModulus = 2 + 8 + 1 + 32;
constexpr char kSecretLabel[] = "certnook token implicit rejection v1";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Result<std::string> sha256(std::string_view a, std::string_view b) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out, &len) != 1)
        return fail(openssl_error("SHA-256 failed"));
    std::string digest(reinterpret_cast<char*>(out), len);
    OPENSSL_cleanse(out, sizeof out);
    return digest;
}

}  // namespace

std::string hex_decode_prefix(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        int hi = hex_value(text[i]);
        int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) break;
        out += static_cast<char>(hi << 4 | lo);
    }
    return out;
}

Result<RsaUnwrapKey> RsaUnwrapKey::FromBase64(std::string_view text) {
    std::string compact;
    compact.reserve(text.size());
    for (char c : text)
        if (c != '\n' && c != '\r') compact += c;
    auto key = parse_rsa_private_base64(compact);
    OPENSSL_cleanse(compact.data(), compact.size());
    if (!key) return std::unexpected(key.error());
    return FromKey(std::move(*key));
}

Result<RsaUnwrapKey> RsaUnwrapKey::FromKey(PkeyPtr key) {
    if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) return fail("not an RSA private key");
    RsaUnwrapKey out;
    out.size_ = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
    if (out.size_ < kMinModulus) return fail("RSA key too small to carry an AES-256 key");
    // The rejection secret must be unknowable without the private key and stable across
    // restarts, so that one ciphertext always yields the same answer key.
    auto der = rsa_private_pkcs1_der(key.get());
    if (!der) return std::unexpected(der.error());
    auto secret = sha256(kSecretLabel, *der);
    OPENSSL_cleanse(der->data(), der->size());
    if (!secret) return std::unexpected(secret.error());
    out.rejection_secret_ = std::move(*secret);
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    out.rejection_mac_.reset(hmac ? EVP_MAC_CTX_new(hmac) : nullptr, EVP_MAC_CTX_free);
    EVP_MAC_free(hmac);  // the context holds its own reference
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (!out.rejection_mac_ ||
        EVP_MAC_init(out.rejection_mac_.get(),
                     reinterpret_cast<const unsigned char*>(out.rejection_secret_.data()),
                     out.rejection_secret_.size(), params) != 1)
        return fail(openssl_error("HMAC set-up failed"));
    out.key_ = std::move(key);
    return out;
}

Result<std::string> RsaUnwrapKey::Unwrap(std::string_view ciphertext) const {
    const size_t k = size_;
    if (ciphertext.empty() || ciphertext.size() > k)
        return fail("ciphertext length outside 1.." + std::to_string(k));
    std::string c(k - ciphertext.size(), '\0');
    c += ciphertext;

    // Synthetic key first, for every ciphertext, so the work done does not depend on the padding.
    unsigned char synthetic[kSyntheticKeySize];
    unsigned char synthetic_pick[kSyntheticKeySize];
    size_t synthetic_len = 0;
    {
        std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> mac(
            EVP_MAC_CTX_dup(rejection_mac_.get()), EVP_MAC_CTX_free);
        if (!mac ||
            EVP_MAC_update(mac.get(), reinterpret_cast<const unsigned char*>(c.data()),
                           c.size()) != 1 ||
            EVP_MAC_final(mac.get(), synthetic, &synthetic_len, sizeof synthetic) != 1 ||
            synthetic_len != kSyntheticKeySize)
            return fail(openssl_error("HMAC failed"));
        // A second output of the same keyed HMAC, over the ciphertext and a label, picks the
        // synthetic key's length independently of its bytes.
        static constexpr unsigned char kLengthLabel[] = {'l', 'e', 'n'};
        mac.reset(EVP_MAC_CTX_dup(rejection_mac_.get()));
        size_t pick_len = 0;
        if (!mac ||
            EVP_MAC_update(mac.get(), reinterpret_cast<const unsigned char*>(c.data()),
                           c.size()) != 1 ||
            EVP_MAC_update(mac.get(), kLengthLabel, sizeof kLengthLabel) != 1 ||
            EVP_MAC_final(mac.get(), synthetic_pick, &pick_len, sizeof synthetic_pick) != 1 ||
            pick_len != sizeof synthetic_pick)
            return fail(openssl_error("HMAC failed"));
    }

    // Raw RSA (blinded by OpenSSL); the padding is checked below, by us, in constant time.
    std::string em(k, '\0');
    unsigned ok = 0;
    {
        PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
        size_t out_len = k;
        if (ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1 &&
            EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(em.data()), &out_len,
                             reinterpret_cast<const unsigned char*>(c.data()), c.size()) == 1 &&
            out_len == k)
            ok = 1;
        // Only a ciphertext not below the modulus fails here; that is public, yet the queue is
        // cleared either way so nothing lingers for later callers.
        ERR_clear_error();
    }
    auto* m = reinterpret_cast<const unsigned char*>(em.data());

    unsigned good = ct::mask_from_bit(ok);
    good &= ct::is_zero(m[0]) & ct::eq(m[1], 2);
    unsigned found_zero = 0;
    unsigned zero_index = 0;
    for (size_t i = 2; i < k; ++i) {
        unsigned is0 = ct::is_zero(m[i]);
        zero_index = ct::select(~found_zero & is0, static_cast<unsigned>(i), zero_index);
        found_zero |= is0;
    }
    good &= found_zero;
    good &= ~ct::lt(zero_index, 2 + 8);  // at least eight non-zero padding bytes
    unsigned key_len = static_cast<unsigned>(k) - zero_index - 1;
    good &= ct::eq(key_len, 16) | ct::eq(key_len, 24) | ct::eq(key_len, 32);

    // A valid key is the last 16, 24 or 32 bytes of the block; gather all three candidates
    // under masks so the memory touched is the same whichever one (if any) is real.
    unsigned char out[kSyntheticKeySize] = {};
    const unsigned char* tail = m + k - kSyntheticKeySize;
    for (unsigned len : {16u, 24u, 32u}) {
        unsigned pick = good & ct::eq(key_len, len);
        for (unsigned i = 0; i < len; ++i)
            out[i] |= static_cast<unsigned char>(pick & tail[kSyntheticKeySize - len + i]);
    }
    for (size_t i = 0; i < kSyntheticKeySize; ++i)
        out[i] |= static_cast<unsigned char>(~good & synthetic[i]);
    // The synthetic key takes one of the three real lengths, chosen by the same secret HMAC, so
    // neither the answer's length nor the cipher's rounds (AES-128/192/256) tell it apart.
    const unsigned synthetic_len_pick =
        (static_cast<unsigned>(synthetic_pick[0]) << 8 | synthetic_pick[1]) % 3;
    const unsigned synthetic_key_len = 16 + 8 * synthetic_len_pick;
    unsigned out_len = ct::select(good, key_len, synthetic_key_len);

    std::string key(reinterpret_cast<char*>(out), out_len);
    OPENSSL_cleanse(out, sizeof out);
    OPENSSL_cleanse(synthetic, sizeof synthetic);
    OPENSSL_cleanse(synthetic_pick, sizeof synthetic_pick);
    OPENSSL_cleanse(em.data(), em.size());
    return key;
}

Result<std::string> DecryptRSA(const RsaUnwrapKey& key, std::string_view ciphertext) {
    return key.Unwrap(ciphertext);
}

Result<std::string> DecryptRSABase64(std::string_view private_key_text,
                                     std::string_view ciphertext) {
    auto key = RsaUnwrapKey::FromBase64(private_key_text);
    if (!key) return std::unexpected(key.error());
    return key->Unwrap(ciphertext);
}

}  // namespace certnook::crypto
