// Answer time by token class: what a caller could measure of a token's fate. For real tokens
// with 16-, 24- and 32-byte keys and for rejected tokens (a 15-byte key), the median µs of
// unwrapping (the fresh-token path) and of encrypting a cert answer's 7.7 KB under the key
// (the reused-token path, the cache answering). Rejected tokens get synthetic keys of all
// three lengths, so their encryption times fall into the same three classes as real ones and
// no class is theirs alone.
// Usage: certnook-bench-token-timing [COUNT]   (tokens per class, default 400)
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "crypto/aes_cfb.h"
#include "crypto/rsa_keys.h"
#include "crypto/token_unwrap.h"

using namespace certnook;

namespace {

std::string wrap(EVP_PKEY* key, const std::string& aes_key) {
    crypto::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len,
                         reinterpret_cast<const unsigned char*>(aes_key.data()), aes_key.size()) != 1)
        std::exit(1);
    std::string out(len, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                         reinterpret_cast<const unsigned char*>(aes_key.data()), aes_key.size()) != 1)
        std::exit(1);
    out.resize(len);
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

template <class Fn>
double micros(Fn&& fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 400;
    auto key = crypto::generate_rsa_key(2048);
    if (!key) return 1;
    EVP_PKEY* raw = key->get();
    auto der = crypto::rsa_private_pkcs1_der(raw);
    auto parsed = der ? crypto::parse_rsa_private_der(*der) : Result<crypto::PkeyPtr>(fail("der"));
    if (!parsed) return 1;
    auto unwrap = crypto::RsaUnwrapKey::FromKey(std::move(*parsed));
    if (!unwrap) return 1;
    const std::string answer(7750, 'x');

    struct Class {
        const char* name;
        size_t key_bytes;
    };
    const Class classes[] = {{"real, 16-byte key", 16}, {"real, 24-byte key", 24},
                             {"real, 32-byte key", 32}, {"rejected (15-byte key)", 15}};
    std::printf("%-36s %8s %12s %14s\n", "token class", "tokens", "unwrap µs", "encrypt µs");
    for (const Class& c : classes) {
        std::vector<double> unwrap_us;
        std::map<size_t, std::vector<double>> encrypt_us;  // by the key length it unwrapped to
        for (int i = 0; i < count; ++i) {
            std::string aes(c.key_bytes, static_cast<char>('a' + i % 26));
            aes[0] = static_cast<char>(i);
            aes[1] = static_cast<char>(i >> 8);
            std::string token = wrap(raw, aes);
            Result<std::string> got = fail("");
            unwrap_us.push_back(micros([&] { got = unwrap->Unwrap(token); }));
            if (!got) return 1;
            std::string out;
            double took = micros([&] { (void)crypto::AppendEncryptedBase64(out, *got, answer); });
            encrypt_us[got->size()].push_back(took);
        }
        for (const auto& [length, times] : encrypt_us) {
            std::string label = std::string(c.name) + " -> " + std::to_string(length) + " bytes";
            std::printf("%-36s %8zu %12.1f %14.1f\n", label.c_str(), times.size(),
                        median(unwrap_us), median(times));
        }
    }
    return 0;
}
