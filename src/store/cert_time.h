#pragma once
// Instants in the description's text form: RFC 3339 in UTC with "Z", fractional seconds only
// when not zero.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace certnook::store {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

std::string rfc3339_utc(TimePoint t);
// Accepts any RFC 3339 date-time ("Z" or a numeric offset, optional fraction).
std::optional<TimePoint> parse_rfc3339(std::string_view text);

}  // namespace certnook::store
