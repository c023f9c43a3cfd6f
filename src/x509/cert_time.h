#pragma once
// Instants in the description's text form: RFC 3339 in UTC with "Z", fractional seconds only
// when not zero.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace certnook::x509 {

// Seconds keep years 1 to 9999 in range (nanosecond counts would not); the fraction is apart.
struct Instant {
    std::chrono::sys_seconds seconds{};
    long nanos = 0;
    bool operator==(const Instant&) const = default;
};

// The zero time, 0001-01-01T00:00:00Z.
inline constexpr std::chrono::sys_seconds kZeroTime{
    std::chrono::sys_days{std::chrono::year{1} / std::chrono::January / 1}};

// The span RFC 3339's four-digit years can write: 0000-01-01T00:00:00Z to the last second
// of 9999 (its fractions included).
inline constexpr std::chrono::sys_seconds kFirstWritable{
    std::chrono::sys_days{std::chrono::year{0} / std::chrono::January / 1}};
inline constexpr std::chrono::sys_seconds kLastWritable{
    std::chrono::sys_days{std::chrono::year{9999} / std::chrono::December / 31} +
    std::chrono::seconds{86399}};

// `t` within kFirstWritable..kLastWritable; write only such instants.
std::string rfc3339_utc(Instant t);
// Accepts any RFC 3339 date-time ("Z" or a numeric offset, optional fraction) whose instant,
// after its offset, is one rfc3339_utc can write back.
std::optional<Instant> parse_rfc3339(std::string_view text);

}  // namespace certnook::x509
