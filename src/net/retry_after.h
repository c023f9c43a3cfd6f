#pragma once
// The Retry-After header of HTTP answers (RFC 9110, section 10.2.3).
#include <chrono>
#include <optional>
#include <string>

namespace certnook::net {

// Parses a Retry-After value: delay seconds or an HTTP date; nullopt when neither.
std::optional<std::chrono::milliseconds> parse_retry_after(
    const std::string& value, std::chrono::system_clock::time_point now);

}  // namespace certnook::net
