#pragma once
// Ed25519 keys of the API's clients. The service holds public keys only; the private key is made
// and kept on the client. A public key is written `ed25519:<base64 of the 32 raw bytes>` (what
// `certnook-fetch keygen` prints) or as an SPKI PEM (what `openssl pkey -pubout` prints).
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace certnook::clients {

inline constexpr size_t kRawKeyBytes = 32;
inline constexpr size_t kSignatureBytes = 64;

// Either textual form to the 32 raw bytes. A private key in any form is refused with its own
// message, so a pasted secret is never taken for a public key (and never echoed).
Result<std::string> parse_public_key(std::string_view text);
// The one-line form, `ed25519:` and standard padded base64.
std::string format_public_key(std::string_view raw);
// The first 16 hex digits of the SHA-256 of the raw key.
std::string key_fingerprint(std::string_view raw);

// Whether `signature` (64 bytes) is a valid Ed25519 signature of `message` under `raw_public`.
// False for wrong lengths; never throws.
bool ed25519_verify(std::string_view raw_public, std::string_view message,
                    std::string_view signature);

// A client's private key, for signing requests.
class SigningKey {
  public:
    // A fresh key from the system's random source.
    static Result<SigningKey> Generate();
    // A PKCS#8 PEM private key of type Ed25519; any other key type is refused.
    static Result<SigningKey> FromPem(std::string_view pem);

    // The 64-byte signature of `message`.
    Result<std::string> sign(std::string_view message) const;
    std::string public_raw() const;
    // The PKCS#8 PEM form, for the key file.
    Result<std::string> private_pem() const;

  private:
    struct Impl;
    explicit SigningKey(std::shared_ptr<const Impl> impl);
    std::shared_ptr<const Impl> impl_;
};

}  // namespace certnook::clients
