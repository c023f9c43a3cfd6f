#pragma once
// When an entry is due for renewal, as pure functions of the clock, the stored certificate's
// validity and the CA's renewal information (RFC 9773) when there is some.
//
// Without the CA's word: fewer than min(14 days, a third of the lifetime) left, moved earlier by
// a stable per-entry share of up to a tenth of that window, so entries issued together do not
// all renew in the same minute. With it: at the time drawn in the CA's window, but never later
// than when fewer than min(2 days, a sixth of the lifetime) are left.
#include <chrono>
#include <limits>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>
#include <type_traits>

#include "store/cert_info.h"

namespace certnook::service {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// 1,209,600 s: the window for certificates of 42 days or more, and when the lifetime is unknown.
inline constexpr std::chrono::seconds kRenewalWindow = std::chrono::days(14);
// The latest an entry waits for the CA's suggested time: 2 days before the end at most.
inline constexpr std::chrono::seconds kLastMomentWindow = std::chrono::days(2);

// What the CA suggests for the entry's current certificate.
struct AriWindow {
    std::string cert_id;
    std::chrono::sys_seconds start, end;
    std::string explanation_url;
    std::optional<std::chrono::seconds> retry_after;
};

enum class DueReason {
    kLifetime,    // the rule above, without the CA's word
    kCaWindow,    // the time drawn in the CA's window has come
    kLastMoment,  // the CA's time is later than this certificate can wait
};

struct DueTime {
    bool due = false;
    std::chrono::sys_seconds at{};  // when it is (or was) due
    DueReason reason = DueReason::kLifetime;
};

// notAfter - notBefore; nullopt when notBefore is missing (the zero time) or not before notAfter.
std::optional<std::chrono::seconds> lifetime(const store::CertInfoDetails& validity);

// min(14 days, lifetime / 3); 14 days when the lifetime is unknown.
std::chrono::seconds renewal_window(const store::CertInfoDetails& validity);

// How much earlier than its window the entry renews: [0, window / 10), from a hash of the
// entry's name and the certificate's end, so it stays put across restarts.
std::chrono::seconds renewal_jitter(std::string_view name, std::chrono::sys_seconds not_after,
                                    std::chrono::seconds window);

// The rule without the CA's word. Due strictly inside the (jittered) window.
DueTime lifetime_due(std::string_view name, const store::CertInfoDetails& validity, SysNanos now);

// Following the CA's time `renew_at`, with the last-moment guard.
DueTime ca_window_due(const store::CertInfoDetails& validity, std::chrono::sys_seconds renew_at,
                      SysNanos now);

// The entry's due time: the CA's time `ca_time` when there is one, else the lifetime rule.
DueTime entry_due(std::string_view name, const store::CertInfoDetails& validity,
                  std::optional<std::chrono::sys_seconds> ca_time, SysNanos now);

// A time uniformly in [start, end) at `fraction` in [0, 1); `now` once the window has begun.
std::chrono::sys_seconds draw_renewal_time(std::chrono::sys_seconds start,
                                           std::chrono::sys_seconds end,
                                           std::chrono::sys_seconds now, double fraction);

// When to ask the CA again after an answer: its Retry-After within [1 minute, 24 hours], 6 hours
// when it gave none.
std::chrono::seconds ask_again_after(std::optional<std::chrono::seconds> retry_after);

// The wait after `failures` (1, 2, ...) failed asks in a row: 1 hour, doubling, at most a day.
std::chrono::seconds failed_ask_backoff(int failures);

// Time left from `now` to `not_after`, saturated at the ends of the nanosecond range, so a far
// past end (such as the zero time of an unreadable description) counts as long expired.
template <class Duration>
std::chrono::nanoseconds time_left(std::chrono::sys_time<Duration> not_after, SysNanos now);

// ---- implementation of the template ----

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
