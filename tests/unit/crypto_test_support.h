#pragma once
// Test-side RSA: a shared key pair and the client's half of the token scheme (PKCS#1 v1.5
// wrapping, or raw blocks of our choosing for malformed paddings).
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>

#include "crypto/encoding.h"
#include "crypto/ossl.h"
#include "crypto/rsa_keys.h"

namespace certnook::testing_support {

struct TestKey {
    crypto::PkeyPtr key;
    std::string private_text;  // base64 PKCS#1, as in the configuration
    size_t size;
};

// One 2048-bit key per test binary run (key generation is slow).
inline const TestKey& test_key() {
    static const TestKey k = [] {
        auto key = crypto::generate_rsa_key(2048);
        auto der = crypto::rsa_private_pkcs1_der(key->get());
        size_t size = static_cast<size_t>(EVP_PKEY_get_size(key->get()));
        return TestKey{std::move(*key), crypto::base64_encode(*der), size};
    }();
    return k;
}

inline std::string rsa_encrypt(EVP_PKEY* key, const std::string& in, int padding) {
    crypto::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    EVP_PKEY_encrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding);
    size_t len = 0;
    auto* p = reinterpret_cast<const unsigned char*>(in.data());
    EVP_PKEY_encrypt(ctx.get(), nullptr, &len, p, in.size());
    std::string out(len, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, p,
                         in.size()) != 1)
        return {};
    out.resize(len);
    return out;
}

// A proper token ciphertext for `aes_key`.
inline std::string wrap(const std::string& aes_key, EVP_PKEY* key = nullptr) {
    return rsa_encrypt(key ? key : test_key().key.get(), aes_key, RSA_PKCS1_PADDING);
}

// Raw RSA of a k-byte block we build ourselves.
inline std::string wrap_raw(const std::string& block) {
    return rsa_encrypt(test_key().key.get(), block, RSA_NO_PADDING);
}

// 00 02 <ps> 00 <message>, with `ps_len` non-zero padding bytes.
inline std::string pkcs1_block(size_t k, const std::string& message, unsigned char first = 0,
                               unsigned char second = 2) {
    std::string b(1, static_cast<char>(first));
    b += static_cast<char>(second);
    size_t ps = k - 3 - message.size();
    b += std::string(ps, '\x5a');
    b += '\0';
    b += message;
    return b;
}

}  // namespace certnook::testing_support
