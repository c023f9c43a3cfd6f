#pragma once
// The account key and the JSON Web Signatures of ACME requests (RFC 7515, RFC 8555 section 6.2):
// ES256 over a P-256 key, the JWK in new-account requests and the account URL (KID) afterwards.
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/ossl.h"

namespace certnook::acme {

class AccountKey {
  public:
    // A new ECDSA key on the NIST P-256 curve from the system's random source.
    static Result<AccountKey> Generate();
    // Wraps an existing P-256 key (tests use fixed keys).
    static Result<AccountKey> FromKey(crypto::PkeyPtr key);

    // The public JWK with its members in lexicographic order, as RFC 7638 hashes it.
    const std::string& jwk() const { return jwk_; }
    // base64url(SHA-256(jwk())), the RFC 7638 thumbprint.
    std::string thumbprint() const;
    // ES256 signature: the raw 64-byte R || S form of RFC 7518 section 3.4.
    Result<std::string> sign(std::string_view data) const;

    EVP_PKEY* get() const { return key_.get(); }

  private:
    AccountKey() = default;
    crypto::PkeyPtr key_;
    std::string jwk_;
};

// The flattened JSON serialisation of one request. `kid` empty puts the JWK in the protected
// header instead; `payload` empty is a POST-as-GET.
Result<std::string> sign_request(const AccountKey& key, const std::string& kid,
                                 const std::string& nonce, const std::string& url,
                                 const std::string& payload);

// The DNS-01 record value: base64url(SHA-256(token "." thumbprint)).
std::string dns01_value(const std::string& token, const std::string& thumbprint);

std::string sha256(std::string_view data);

}  // namespace certnook::acme
