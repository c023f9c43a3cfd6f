#pragma once
// The Retry-After header of HTTP answers (RFC 9110 10.2.3): delay seconds or an HTTP date.
#include <chrono>
#include <optional>
#include <string>

namespace certnook::net {

// The longest wait a server can ask for; longer ones, and dates further ahead, are cut to it.
inline constexpr std::chrono::milliseconds kMaxRetryAfter = std::chrono::hours(24);

// The wait a Retry-After value asks for, within 0 .. kMaxRetryAfter; nullopt when the value is
// neither form. Never overflows, whatever the number or the year.
std::optional<std::chrono::milliseconds> parse_retry_after(
    const std::string& value, std::chrono::system_clock::time_point now);

}  // namespace certnook::net
