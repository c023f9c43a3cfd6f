#pragma once
// Answer payloads: AES in CFB mode with 128-bit segments behind a fresh random 16-byte IV.
#include <string>
#include <string_view>

#include "base/result.h"

namespace certnook::crypto {

// IV (16 bytes from the system's random source) followed by the CFB128 ciphertext of
// `plaintext`: exactly 16 + n bytes. The key length (16, 24 or 32) picks AES-128/192/256.
// Fails on any other key length or when the random source fails.
Result<std::string> EncryptAES(std::string_view key, std::string_view plaintext);

// Appends the standard base64 of what EncryptAES gives (the same text as
// base64_encode(*EncryptAES(key, plaintext))), ciphering and encoding slice by slice through a
// small buffer: no copy of the payload is made. On failure `out` is as it was.
Status AppendEncryptedBase64(std::string& out, std::string_view key, std::string_view plaintext);

// The inverse, for clients and tests: `data` is IV followed by ciphertext.
Result<std::string> DecryptAES(std::string_view key, std::string_view data);

}  // namespace certnook::crypto
