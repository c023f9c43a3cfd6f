#include "crypto/token_wrap.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "crypto/encoding.h"

namespace certnook::crypto {

Result<ClientToken> MakeToken(EVP_PKEY* public_key, size_t key_size) {
    if (key_size != 16 && key_size != 24 && key_size != 32)
        return fail("AES key size must be 16, 24 or 32");
    ClientToken token;
    token.aes_key.resize(key_size);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(token.aes_key.data()),
                   static_cast<int>(key_size)) != 1)
        return fail(openssl_error("random source failed"));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(public_key, nullptr));
    size_t len = 0;
    auto* in = reinterpret_cast<const unsigned char*>(token.aes_key.data());
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, key_size) != 1)
        return fail(openssl_error("RSA encryption failed"));
    std::string wrapped(len, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(wrapped.data()), &len, in,
                         key_size) != 1)
        return fail(openssl_error("RSA encryption failed"));
    wrapped.resize(len);
    token.hex = hex_encode(wrapped);
    return token;
}

}  // namespace certnook::crypto
