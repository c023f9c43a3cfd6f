#pragma once
// Tencent Cloud API 3.0 request signing, TC3-HMAC-SHA256.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace certnook::dns {

struct Tc3Request {
    std::string method = "POST";
    std::string uri = "/";  // the path the request goes to
    std::string query;      // "" for POST
    // The signed headers as sent, names and values in any case; content-type and host at least.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string payload;  // the body bytes exactly as sent
};

// Lowercase hex SHA-256.
std::string sha256_hex(std::string_view data);

// "content-type;host;...": the signed names, lower case, sorted.
std::string tc3_signed_headers(const Tc3Request& request);

// The six canonical lines joined with "\n".
std::string tc3_canonical_request(const Tc3Request& request);

// "YYYY-MM-DD", the UTC date of a UNIX time.
std::string tc3_date(long long timestamp);

// The four lines: algorithm, timestamp, "<date>/<service>/tc3_request", hashed canonical request.
std::string tc3_string_to_sign(long long timestamp, std::string_view service,
                               std::string_view canonical_request);

// The binary key derived from "TC3" + secret key, date and service.
std::string tc3_signing_key(std::string_view secret_key, std::string_view date,
                            std::string_view service);

// The Authorization header value (without "Authorization: ").
std::string tc3_authorization(std::string_view secret_id, std::string_view secret_key,
                              std::string_view service, long long timestamp,
                              const Tc3Request& request);

}  // namespace certnook::dns
