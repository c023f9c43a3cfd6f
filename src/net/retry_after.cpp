/*
 * Turns a Retry-After value into a bounded wait. parse_retry_after tries a plain number of seconds
 * first, then parse_http_date, whose result it measures against the caller's `now`; passing the
 * time in keeps the outcome independent of the clock.
 */
#include "net/retry_after.h"

#include <array>

#include "base/strings.h"

namespace certnook::net {
namespace {

using std::chrono::sys_seconds;

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the form HTTP dates are sent in. Seconds
// since the epoch hold any four-digit year; the clock's own nanoseconds would not.
std::optional<sys_seconds> parse_http_date(const std::string& v) {
    static constexpr std::array<const char*, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto parts = split(v, ' ');
    // The sample date splits into "Sun,", "06", "Nov", "1994", "08:49:37" and "GMT". The weekday
    // is not compared with the date.
    if (parts.size() != 6 || parts[5] != "GMT") return std::nullopt;
    long long day = 0, year = 0, h = 0, m = 0, sec = 0;
    auto hms = split(parts[4], ':');
    if (!parse_int64(parts[1], day) || !parse_int64(parts[3], year) || hms.size() != 3 ||
        !parse_int64(hms[0], h) || !parse_int64(hms[1], m) || !parse_int64(hms[2], sec))
        return std::nullopt;
    unsigned month = 0;
    for (unsigned i = 0; i < kMonths.size(); ++i)
        if (parts[2] == kMonths[i]) month = i + 1;
    // Second 60 is let through for leap seconds; the sum below carries it over, so 23:59:60
    // becomes midnight of the next day. These ranges also keep the casts below from changing a
    // value.
    if (year < 0 || year > 9999 || month == 0 || day < 1 || day > 31 || h < 0 || h > 23 || m < 0 ||
        m > 59 || sec < 0 || sec > 60)
        return std::nullopt;
    std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(year)),
                                    std::chrono::month(month),
                                    std::chrono::day(static_cast<unsigned>(day))};
    // Catches days the month does not have, such as 31 Feb, which pass the range check.
    if (!ymd.ok()) return std::nullopt;
    return sys_seconds(std::chrono::sys_days(ymd)) + std::chrono::hours(h) +
           std::chrono::minutes(m) + std::chrono::seconds(sec);
}

}  // namespace

std::optional<std::chrono::milliseconds> parse_retry_after(
    const std::string& value, std::chrono::system_clock::time_point now) {
    using std::chrono::seconds;
    const seconds max = std::chrono::duration_cast<seconds>(kMaxRetryAfter);
    if (value.empty()) return std::nullopt;
    long long count = 0;
    if (parse_int64(value, count)) {
        if (count < 0) return std::nullopt;
        // Compared in seconds before converting, because a huge count times 1000 would overflow.
        // 120 gives 120000 ms; 90000 is above 86400 and gives the 24 hour limit.
        return count >= max.count() ? kMaxRetryAfter : seconds(count);
    }
    auto when = parse_http_date(value);
    if (!when) return std::nullopt;
    auto now_ms = std::chrono::time_point_cast<std::chrono::milliseconds>(now);
    auto when_ms = std::chrono::time_point_cast<std::chrono::milliseconds>(*when);
    // Both lie within a few hundred thousand years of the epoch: no overflow in milliseconds.
    auto wait = when_ms - now_ms;
    // A date already past means no wait rather than an unusable value.
    if (wait <= std::chrono::milliseconds(0)) return std::chrono::milliseconds(0);
    return std::min<std::chrono::milliseconds>(wait, kMaxRetryAfter);
}

}  // namespace certnook::net
