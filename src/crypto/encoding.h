#pragma once
// Byte encodings: standard base64 (RFC 4648, padded), base64url without padding, hexadecimal.
#include <optional>
#include <string>
#include <string_view>

namespace certnook::crypto {

std::string base64_encode(std::string_view bytes);
// Strict standard base64 with padding; nullopt on any other character or bad length.
std::optional<std::string> base64_decode(std::string_view text);

std::string base64url_encode(std::string_view bytes);

std::string hex_encode(std::string_view bytes);

}  // namespace certnook::crypto
