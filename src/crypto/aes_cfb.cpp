#include "crypto/aes_cfb.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

#include "crypto/ossl.h"

namespace certnook::crypto {
namespace {

constexpr size_t kIvSize = 16;

// Fetched once: OpenSSL 3 otherwise looks the algorithm up in its provider tables on every
// initialisation.
const EVP_CIPHER* cfb_cipher(size_t key_size) {
    static EVP_CIPHER* const fetched[3] = {EVP_CIPHER_fetch(nullptr, "AES-128-CFB", nullptr),
                                           EVP_CIPHER_fetch(nullptr, "AES-192-CFB", nullptr),
                                           EVP_CIPHER_fetch(nullptr, "AES-256-CFB", nullptr)};
    switch (key_size) {
        case 16:
            return fetched[0] ? fetched[0] : EVP_aes_128_cfb128();
        case 24:
            return fetched[1] ? fetched[1] : EVP_aes_192_cfb128();
        case 32:
            return fetched[2] ? fetched[2] : EVP_aes_256_cfb128();
        default:
            return nullptr;
    }
}

Result<CipherCtxPtr> cfb_context(std::string_view key, const unsigned char* iv, bool encrypt) {
    const EVP_CIPHER* cipher = cfb_cipher(key.size());
    if (!cipher) return fail("invalid AES key size " + std::to_string(key.size()));
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail(openssl_error("AES context allocation failed"));
    auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key_bytes, iv, encrypt ? 1 : 0) != 1)
        return fail(openssl_error("AES initialisation failed"));
    return ctx;
}

// CFB is a stream mode: the output is exactly as long as the input.
Status run_cfb(std::string_view key, const unsigned char* iv, const char* in, size_t n, char* out,
               bool encrypt) {
    auto ctx = cfb_context(key, iv, encrypt);
    if (!ctx) return std::unexpected(ctx.error());
    size_t done = 0;
    // EVP_CipherUpdate takes int lengths; feed large payloads in slices.
    while (done < n) {
        int chunk = static_cast<int>(std::min<size_t>(n - done, 1 << 30));
        int written = 0;
        if (EVP_CipherUpdate(ctx->get(), reinterpret_cast<unsigned char*>(out + done), &written,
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

Status AppendEncryptedBase64(std::string& out, std::string_view key, std::string_view plaintext) {
    if (!cfb_cipher(key.size())) return fail("invalid AES key size " + std::to_string(key.size()));
    // A multiple of 3 bytes, so every full buffer encodes without padding.
    unsigned char buf[3 * 1024];
    if (RAND_bytes(buf, static_cast<int>(kIvSize)) != 1)
        return fail(openssl_error("random source failed"));
    auto ctx = cfb_context(key, buf, true);
    if (!ctx) return std::unexpected(ctx.error());
    const size_t start = out.size();
    out.resize(start + (kIvSize + plaintext.size() + 2) / 3 * 4);
    auto* dst = reinterpret_cast<unsigned char*>(out.data() + start);
    auto* src = reinterpret_cast<const unsigned char*>(plaintext.data());
    size_t filled = kIvSize;  // the IV leads the first slice
    size_t done = 0;
    for (;;) {
        size_t take = std::min(sizeof buf - filled, plaintext.size() - done);
        int written = 0;
        if (take > 0 && (EVP_EncryptUpdate(ctx->get(), buf + filled, &written, src + done,
                                           static_cast<int>(take)) != 1 ||
                         static_cast<size_t>(written) != take)) {
            out.resize(start);
            return fail(openssl_error("AES-CFB failed"));
        }
        done += take;
        filled += take;
        // EVP_EncodeBlock also writes a NUL after its text: the next slice or the string's
        // own terminator takes it.
        dst += EVP_EncodeBlock(dst, buf, static_cast<int>(filled));
        if (done == plaintext.size()) break;
        filled = 0;
    }
    return {};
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
