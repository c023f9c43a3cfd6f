#pragma once
// The request side of payload encryption: the token parameter to the caller's AES key
// (`decryptParam`) and the answer payload to its encrypted text (`encryptResult`).
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "crypto/token_cache.h"
#include "crypto/token_unwrap.h"

namespace certnook::http {

enum class TokenFault {
    kInvalidToken,  // absent, empty, no hex bytes, or longer than the modulus
    kServerKey,     // the configured private key did not parse at start
    kInternal,      // the crypto library failed
};

// Thrown where a request cannot be finished (random source or cipher failure); the server's
// recovery layer turns it into HTTP 500 with an empty body.
struct HandlerAbort : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct TokenCacheLimits {
    size_t entries = 4096;
    size_t bytes = 4 << 20;
};

class TokenUnwrapper {
  public:
    // Parses the key text once; a key that does not parse is logged here, once.
    explicit TokenUnwrapper(const std::string& private_key_text, TokenCacheLimits limits = {});

    bool usable() const { return key_.has_value(); }

    // `param` is the token's hex text. Tokens whose padding or key length is wrong do not fail:
    // they yield a synthetic key (see crypto/token_unwrap.h).
    std::expected<std::string, TokenFault> decryptParam(std::string_view param);

    const crypto::TokenCache& cache() const { return cache_; }

  private:
    std::optional<crypto::RsaUnwrapKey> key_;
    crypto::TokenCache cache_;
};

// Base64 of EncryptAES(key, content); throws HandlerAbort on failure.
std::string encryptResult(std::string_view content, std::string_view key);

}  // namespace certnook::http
