#pragma once
// Signature version 1.0 (HMAC-SHA1) of Alibaba Cloud's RPC-style APIs.
#include <map>
#include <string>
#include <string_view>

namespace certnook::dns {

// Request parameters, sorted byte-wise by name as the signature requires.
using Params = std::map<std::string, std::string>;

// RFC 3986 unreserved characters stay; every other byte becomes %XY (uppercase hex).
std::string percent_encode(std::string_view text);

// "name=value" pairs of every parameter but Signature, encoded and joined with "&".
std::string canonical_query(const Params& params);

// METHOD&%2F&percent_encode(canonical query).
std::string string_to_sign(std::string_view method, const Params& params);

// Base64(HMAC-SHA1(secret + "&", string to sign)).
std::string sign(std::string_view method, const Params& params, std::string_view secret);

// The body or query to send: the canonical query plus the encoded Signature.
std::string signed_query(std::string_view method, const Params& params, std::string_view secret);

}  // namespace certnook::dns
