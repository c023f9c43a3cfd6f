#pragma once
// The client's half of the token scheme: a fresh AES key, wrapped with RSAES-PKCS1-v1_5 under
// the service's public key and written as hexadecimal for the `token` parameter.
#include <string>

#include "base/result.h"
#include "crypto/ossl.h"

namespace certnook::crypto {

struct ClientToken {
    std::string aes_key;  // what the answer's "data" is encrypted under
    std::string hex;      // the `token` parameter
};

// `key_size`: 16, 24 or 32 bytes.
Result<ClientToken> MakeToken(EVP_PKEY* public_key, size_t key_size = 32);

}  // namespace certnook::crypto
