#pragma once
// RSA key pairs in the configuration's text form: standard base64 of PKCS#1 DER.
#include <string>

#include "base/result.h"
#include "crypto/ossl.h"

namespace certnook::crypto {

struct RsaKeyTexts {
    std::string private_key;  // base64 of RSAPrivateKey DER
    std::string public_key;   // base64 of RSAPublicKey DER
};

// A fresh 2048-bit, e = 65537 pair.
Result<RsaKeyTexts> GenRSA(int bits = 2048);

Result<PkeyPtr> generate_rsa_key(int bits);
Result<std::string> rsa_private_pkcs1_der(EVP_PKEY* key);
Result<std::string> rsa_public_pkcs1_der(EVP_PKEY* key);
// "-----BEGIN RSA PRIVATE KEY-----" PEM of the key.
Result<std::string> rsa_private_pkcs1_pem(EVP_PKEY* key);

// Parses PKCS#1 RSAPrivateKey DER (or its base64 text form).
Result<PkeyPtr> parse_rsa_private_der(const std::string& der);
Result<PkeyPtr> parse_rsa_private_base64(const std::string& text);
// The same for the public key text (`certnook pubkey`); white space in the text is skipped.
Result<PkeyPtr> parse_rsa_public_base64(const std::string& text);

}  // namespace certnook::crypto
