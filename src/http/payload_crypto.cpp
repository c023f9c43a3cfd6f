#include "http/payload_crypto.h"

#include "crypto/aes_cfb.h"
#include "crypto/encoding.h"
#include "log/log.h"

namespace certnook::http {

TokenUnwrapper::TokenUnwrapper(const std::string& private_key_text, TokenCacheLimits limits)
    : cache_(limits.entries, limits.bytes) {
    auto key = crypto::RsaUnwrapKey::FromBase64(private_key_text);
    if (!key) {
        log::linef("The API private key (Encrypt.PriKey) is not usable: %s",
                   key.error().message.c_str());
        return;
    }
    key_.emplace(std::move(*key));
}

std::expected<std::string, TokenFault> TokenUnwrapper::decryptParam(std::string_view param) {
    if (!key_) return std::unexpected(TokenFault::kServerKey);
    std::string ciphertext = crypto::hex_decode_prefix(param);
    // Length and emptiness are visible to anyone holding the public key: refusing them
    // reveals nothing about the private one.
    if (ciphertext.empty() || ciphertext.size() > key_->size())
        return std::unexpected(TokenFault::kInvalidToken);
    // Cache by the k-byte form, so tokens differing only in leading zero bytes share an entry.
    ciphertext.insert(0, key_->size() - ciphertext.size(), '\0');
    if (auto hit = cache_.Find(ciphertext)) return std::move(*hit);
    auto key = key_->Unwrap(ciphertext);
    if (!key) {
        log::linef("Token unwrapping failed: %s", key.error().message.c_str());
        return std::unexpected(TokenFault::kInternal);
    }
    cache_.Put(ciphertext, *key);
    return std::move(*key);
}

std::string encryptResult(std::string_view content, std::string_view key) {
    auto sealed = crypto::EncryptAES(key, content);
    if (!sealed) throw HandlerAbort(sealed.error().message);
    return crypto::base64_encode(*sealed);
}

}  // namespace certnook::http
