#pragma once
// Unwrapping of API tokens: the caller's AES key, RSAES-PKCS1-v1_5-encrypted under the
// service's public key and sent as hexadecimal text.
//
// A service that answered a badly padded token differently from a good one would be a
// Bleichenbacher padding oracle. So unwrapping never fails on the ciphertext's content:
// the padding and the key length are checked in constant time and, where either is wrong,
// a synthetic key derived from the ciphertext and a secret of the private key takes the place
// of the real one (implicit rejection); its length, 16, 24 or 32 bytes, comes from the same
// secret, so no answer time tells a real 16-byte key from a rejected token. The caller then gets an answer it cannot
// decrypt, shaped like any other.
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/ossl.h"

namespace certnook::crypto {

// The bytes spelled by leading pairs of hexadecimal digits (either case); decoding stops at
// the first pair holding any other character, and a last unpaired digit is dropped.
std::string hex_decode_prefix(std::string_view text);

class RsaUnwrapKey {
  public:
    // Parses the configuration's key text (standard base64 of PKCS#1 RSAPrivateKey DER; line
    // breaks are skipped). Done once at start, not per request.
    static Result<RsaUnwrapKey> FromBase64(std::string_view text);
    static Result<RsaUnwrapKey> FromKey(PkeyPtr key);

    // Modulus length k in bytes: a ciphertext has at most this many bytes.
    size_t size() const { return size_; }

    // `ciphertext` of 1..k bytes (shorter ones are left-padded with zeros, as RSA does). Gives
    // the unwrapped 16/24/32-byte key, or the synthetic key where the padding or the length is
    // wrong; fails only for lengths outside 1..k (public facts) or an internal fault.
    Result<std::string> Unwrap(std::string_view ciphertext) const;

  private:
    PkeyPtr key_;
    std::string rejection_secret_;
    // HMAC-SHA256 keyed with the rejection secret, set up once; each unwrap works on a copy.
    std::shared_ptr<EVP_MAC_CTX> rejection_mac_;
    size_t size_ = 0;
};

// The inner step takes the parsed key...
Result<std::string> DecryptRSA(const RsaUnwrapKey& key, std::string_view ciphertext);
// ...and the outer one parses the key text first (per call; the service keeps RsaUnwrapKey).
Result<std::string> DecryptRSABase64(std::string_view private_key_text,
                                     std::string_view ciphertext);

}  // namespace certnook::crypto
