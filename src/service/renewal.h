#pragma once
// The renewal loop: at every tick, each configured entry in order is issued when its store files
// are incomplete, and again when its stored certificate has less than 14 days left. An issuance
// that fails is logged and the pass goes on; the entry is tried again at the next pass.
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <ratio>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "config/app_config.h"
#include "service/ticker.h"

namespace certnook::service {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// 1,209,600 s.
inline constexpr std::chrono::nanoseconds kRenewalWindow = std::chrono::hours(24 * 14);

// Time left from `now` to `not_after`, saturated at the ends of the nanosecond range, so a far
// past end (such as the zero time of an unreadable description) counts as long expired.
template <class Duration>
std::chrono::nanoseconds time_left(std::chrono::sys_time<Duration> not_after, SysNanos now);

// Strictly less than 14 days left.
template <class Duration>
bool due_for_renewal(std::chrono::sys_time<Duration> not_after, SysNanos now) {
    return time_left(not_after, now) < kRenewalWindow;
}

// What a pass needs from the store, the issuer and the clock.
struct RenewalDeps {
    // ValidExist on the entry directory (logs the missing item).
    std::function<bool(const config::Domain&)> entry_complete;
    // ParseCertInfo's NotAfter (logs a failed read or parse and gives the zero time, year 1).
    std::function<std::chrono::sys_seconds(const config::Domain&)> not_after;
    // Issue through the single-flight registry shared with the refresh route.
    std::function<Status(const config::Domain&)> issue;
    std::function<SysNanos()> now = [] {
        return std::chrono::time_point_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now());
    };
};

// doRefreshCertOnce: checks one entry and issues for it when needed.
void RefreshCertOnce(const config::Domain& domain, const RenewalDeps& deps);

// One pass over the entries, in list order, one after another.
void RefreshCert(const std::optional<std::vector<config::Domain>>& domains,
                 const RenewalDeps& deps);

// Logs "Start auto refresh cert", then makes one pass per tick, for ever.
[[noreturn]] void AutoRefreshCert(Ticker& ticker,
                                  const std::optional<std::vector<config::Domain>>& domains,
                                  const RenewalDeps& deps);

// ---- implementation of the templates ----

template <class Duration>
std::chrono::nanoseconds time_left(std::chrono::sys_time<Duration> not_after, SysNanos now) {
    using std::chrono::nanoseconds;
    constexpr long long kMax = std::numeric_limits<long long>::max();
    constexpr long long kMin = std::numeric_limits<long long>::min();
    long long end_ns;
    if constexpr (std::is_same_v<Duration, nanoseconds>) {
        end_ns = not_after.time_since_epoch().count();
    } else {
        // Coarser units: scale to nanoseconds, saturating instead of overflowing.
        static_assert(std::ratio_less_equal_v<std::nano, typename Duration::period>);
        using ToNanos = std::ratio_divide<typename Duration::period, std::nano>;
        static_assert(ToNanos::den == 1);
        long long count = static_cast<long long>(not_after.time_since_epoch().count());
        if (__builtin_mul_overflow(count, static_cast<long long>(ToNanos::num), &end_ns))
            return nanoseconds(count < 0 ? kMin : kMax);
    }
    long long left;
    if (__builtin_sub_overflow(end_ns, now.time_since_epoch().count(), &left))
        left = end_ns < 0 ? kMin : kMax;
    return nanoseconds(left);
}

}  // namespace certnook::service
