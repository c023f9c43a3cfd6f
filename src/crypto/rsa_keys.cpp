#include "crypto/rsa_keys.h"

#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "crypto/encoding.h"

namespace certnook::crypto {
namespace {

// PKCS#1 is OpenSSL's "type-specific" structure for RSA keys.
Result<std::string> encode_key(EVP_PKEY* key, int selection, const char* type) {
    using EncoderCtxPtr = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX_free>>;
    EncoderCtxPtr ctx(
        OSSL_ENCODER_CTX_new_for_pkey(key, selection, type, "type-specific", nullptr));
    if (!ctx) return fail(openssl_error("no encoder for RSA key"));
    unsigned char* data = nullptr;
    size_t len = 0;
    if (OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1)
        return fail(openssl_error("encoding RSA key failed"));
    std::string out(reinterpret_cast<char*>(data), len);
    OPENSSL_clear_free(data, len);
    return out;
}

}  // namespace

Result<PkeyPtr> generate_rsa_key(int bits) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1)
        return fail(openssl_error("RSA key generation failed"));
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &key) != 1)
        return fail(openssl_error("RSA key generation failed"));
    return PkeyPtr(key);
}

Result<std::string> rsa_private_pkcs1_der(EVP_PKEY* key) {
    return encode_key(key, EVP_PKEY_KEYPAIR, "DER");
}

Result<std::string> rsa_public_pkcs1_der(EVP_PKEY* key) {
    return encode_key(key, EVP_PKEY_PUBLIC_KEY, "DER");
}

Result<std::string> rsa_private_pkcs1_pem(EVP_PKEY* key) {
    return encode_key(key, EVP_PKEY_KEYPAIR, "PEM");
}

Result<RsaKeyTexts> GenRSA(int bits) {
    auto key = generate_rsa_key(bits);
    if (!key) return std::unexpected(key.error());
    auto pri = rsa_private_pkcs1_der(key->get());
    if (!pri) return std::unexpected(pri.error());
    auto pub = rsa_public_pkcs1_der(key->get());
    if (!pub) return std::unexpected(pub.error());
    RsaKeyTexts texts{base64_encode(*pri), base64_encode(*pub)};
    OPENSSL_cleanse(pri->data(), pri->size());
    return texts;
}

namespace {

Result<PkeyPtr> decode_key(const std::string& der, int selection, const char* what) {
    using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX_free>>;
    EVP_PKEY* key = nullptr;
    DecoderCtxPtr ctx(OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA",
                                                    selection, nullptr, nullptr));
    if (!ctx) return fail(openssl_error("no decoder for RSA key"));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    size_t len = der.size();
    if (OSSL_DECODER_from_data(ctx.get(), &p, &len) != 1 || !key) {
        EVP_PKEY_free(key);
        return fail(openssl_error(std::string("not a PKCS#1 RSA ") + what));
    }
    return PkeyPtr(key);
}

}  // namespace

Result<PkeyPtr> parse_rsa_private_der(const std::string& der) {
    return decode_key(der, EVP_PKEY_KEYPAIR, "private key");
}

Result<PkeyPtr> parse_rsa_public_base64(const std::string& text) {
    std::string compact;
    for (char c : text)
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') compact.push_back(c);
    auto der = base64_decode(compact);
    if (!der) return fail("public key is not valid base64");
    return decode_key(*der, EVP_PKEY_PUBLIC_KEY, "public key");
}

Result<PkeyPtr> parse_rsa_private_base64(const std::string& text) {
    auto der = base64_decode(text);
    if (!der) return fail("private key is not valid base64");
    auto key = parse_rsa_private_der(*der);
    OPENSSL_cleanse(der->data(), der->size());
    return key;
}

}  // namespace certnook::crypto
