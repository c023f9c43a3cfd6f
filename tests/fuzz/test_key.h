#pragma once
// One RSA key per fuzz process, made on first use: the targets that unwrap tokens need a real
// private key, and making one per input would be all the fuzzer does.
#include <cstdlib>
#include <string>

#include "crypto/rsa_keys.h"

namespace certnook::fuzz {

// 1024 bits: large enough for the scheme, cheap enough for many unwraps per second.
inline const std::string& key_text() {
    static const std::string text = [] {
        auto pair = crypto::GenRSA(1024);
        if (!pair) std::abort();
        return pair->private_key;
    }();
    return text;
}

}  // namespace certnook::fuzz
