#include "net/retry_after.h"

#include <array>

#include "base/strings.h"

namespace certnook::net {
namespace {

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the form HTTP dates are sent in.
std::optional<std::chrono::system_clock::time_point> parse_http_date(const std::string& v) {
    static constexpr std::array<const char*, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto parts = split(v, ' ');
    if (parts.size() != 6 || parts[5] != "GMT") return std::nullopt;
    long long day = 0, year = 0, h = 0, m = 0, sec = 0;
    auto hms = split(parts[4], ':');
    if (!parse_int64(parts[1], day) || !parse_int64(parts[3], year) || hms.size() != 3 ||
        !parse_int64(hms[0], h) || !parse_int64(hms[1], m) || !parse_int64(hms[2], sec))
        return std::nullopt;
    unsigned month = 0;
    for (unsigned i = 0; i < kMonths.size(); ++i)
        if (parts[2] == kMonths[i]) month = i + 1;
    std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(year)),
                                    std::chrono::month(month),
                                    std::chrono::day(static_cast<unsigned>(day))};
    if (month == 0 || day < 1 || !ymd.ok() || h > 23 || m > 59 || sec > 60 || h < 0 || m < 0 ||
        sec < 0)
        return std::nullopt;
    return std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(m) +
           std::chrono::seconds(sec);
}

}  // namespace

std::optional<std::chrono::milliseconds> parse_retry_after(
    const std::string& value, std::chrono::system_clock::time_point now) {
    if (value.empty()) return std::nullopt;
    long long seconds = 0;
    if (parse_int64(value, seconds)) {
        if (seconds < 0) return std::nullopt;
        return std::chrono::seconds(seconds);
    }
    auto when = parse_http_date(value);
    if (!when) return std::nullopt;
    if (*when <= now) return std::chrono::milliseconds(0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(*when - now);
}

}  // namespace certnook::net
