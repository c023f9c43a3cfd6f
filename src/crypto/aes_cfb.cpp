#include "crypto/aes_cfb.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

#include "crypto/ossl.h"

namespace certnook::crypto {
namespace {

constexpr size_t kIvSize = 16;

const EVP_CIPHER* cfb_cipher(size_t key_size) {
    switch (key_size) {
        case 16:
            return EVP_aes_128_cfb128();
        case 24:
            return EVP_aes_192_cfb128();
        case 32:
            return EVP_aes_256_cfb128();
        default:
            return nullptr;
    }
}

// CFB is a stream mode: the output is exactly as long as the input.
Status run_cfb(std::string_view key, const unsigned char* iv, const char* in, size_t n, char* out,
               bool encrypt) {
    const EVP_CIPHER* cipher = cfb_cipher(key.size());
    if (!cipher) return fail("invalid AES key size " + std::to_string(key.size()));
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail(openssl_error("AES context allocation failed"));
    auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key_bytes, iv, encrypt ? 1 : 0) != 1)
        return fail(openssl_error("AES initialisation failed"));
    size_t done = 0;
    // EVP_CipherUpdate takes int lengths; feed large payloads in slices.
    while (done < n) {
        int chunk = static_cast<int>(std::min<size_t>(n - done, 1 << 30));
        int written = 0;
        if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out + done), &written,
                             reinterpret_cast<const unsigned char*>(in + done), chunk) != 1 ||
            written != chunk)
            return fail(openssl_error("AES-CFB failed"));
        done += static_cast<size_t>(chunk);
    }
    return {};
}

}  // namespace

Result<std::string> EncryptAES(std::string_view key, std::string_view plaintext) {
    if (!cfb_cipher(key.size())) return fail("invalid AES key size " + std::to_string(key.size()));
    std::string out(kIvSize + plaintext.size(), '\0');
    auto* iv = reinterpret_cast<unsigned char*>(out.data());
    if (RAND_bytes(iv, static_cast<int>(kIvSize)) != 1)
        return fail(openssl_error("random source failed"));
    auto done = run_cfb(key, iv, plaintext.data(), plaintext.size(), out.data() + kIvSize, true);
    if (!done) return std::unexpected(done.error());
    return out;
}

Result<std::string> DecryptAES(std::string_view key, std::string_view data) {
    if (data.size() < kIvSize) return fail("encrypted data shorter than its IV");
    std::string out(data.size() - kIvSize, '\0');
    auto* iv = reinterpret_cast<const unsigned char*>(data.data());
    auto done = run_cfb(key, iv, data.data() + kIvSize, out.size(), out.data(), false);
    if (!done) return std::unexpected(done.error());
    return out;
}

}  // namespace certnook::crypto
