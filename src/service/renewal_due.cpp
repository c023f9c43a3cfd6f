/*
 * Computes when a certificate is due without reading a clock: callers pass `now`. entry_due
 * follows the CA's time when there is one and the lifetime rule otherwise; both return the verdict
 * together with the instant it hinges on. The other functions pick a time inside the CA's window
 * and space out the asks for it.
 */
#include "service/renewal_due.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "acme/jws.h"
#include "x509/cert_time.h"

namespace certnook::service {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

// A share in [0, 1) that depends only on the text.
double stable_fraction(const std::string& text) {
    const std::string digest = acme::sha256(text);
    std::uint64_t bits = 0;
    for (size_t i = 0; i < 8; ++i) bits = (bits << 8) | static_cast<unsigned char>(digest[i]);
    // Dropping 11 of the 64 bits leaves a number a double holds exactly, so the quotient cannot
    // round up to 1.
    return static_cast<double>(bits >> 11) / 9007199254740992.0;  // 53 bits over 2^53
}

// Stays below a positive span even at fraction 1: for 10 s the floor gives 10 and the cap makes it
// 9. A zero span gives 0.
seconds share_of(seconds span, double fraction) {
    fraction = std::clamp(fraction, 0.0, 1.0);
    auto part = static_cast<seconds::rep>(std::floor(fraction * static_cast<double>(span.count())));
    return seconds(std::min(part, std::max<seconds::rep>(span.count() - 1, 0)));
}

}  // namespace

std::optional<seconds> lifetime(const store::CertInfoDetails& validity) {
    if (validity.NotBefore == x509::kZeroTime || validity.NotBefore >= validity.NotAfter)
        return std::nullopt;
    return validity.NotAfter - validity.NotBefore;
}

seconds renewal_window(const store::CertInfoDetails& validity) {
    auto life = lifetime(validity);
    // A 90-day certificate gets 14 days (a third would be 30), a 6-day one gets 2 days.
    return life ? std::min(kRenewalWindow, *life / 3) : kRenewalWindow;
}

seconds renewal_jitter(std::string_view name, sys_seconds not_after, seconds window) {
    std::string key(name);
    key += '\n';
    key += std::to_string(not_after.time_since_epoch().count());
    return share_of(window / 10, stable_fraction(key));
}

DueTime lifetime_due(std::string_view name, const store::CertInfoDetails& validity, SysNanos now) {
    const seconds window = renewal_window(validity);
    // For a 14-day window the jitter is under 1.4 days, so the entry becomes due between 14 and
    // 15.4 days before the end.
    const seconds lead = window + renewal_jitter(name, validity.NotAfter, window);
    return {time_left(validity.NotAfter, now) < lead, validity.NotAfter - lead,
            DueReason::kLifetime};
}

DueTime ca_window_due(const store::CertInfoDetails& validity, sys_seconds renew_at, SysNanos now) {
    auto life = lifetime(validity);
    const seconds guard = life ? std::min(kLastMomentWindow, *life / 6) : kLastMomentWindow;
    const sys_seconds latest = validity.NotAfter - guard;
    // Tested before the CA's time, so a certificate this close to its end is due even if
    // `renew_at` lies later. For a 6-day certificate the guard is 1 day.
    if (time_left(validity.NotAfter, now) < guard) return {true, latest, DueReason::kLastMoment};
    if (renew_at > latest) return {false, latest, DueReason::kLastMoment};
    return {time_left(renew_at, now).count() <= 0, renew_at, DueReason::kCaWindow};
}

DueTime entry_due(std::string_view name, const store::CertInfoDetails& validity,
                  std::optional<sys_seconds> ca_time, SysNanos now) {
    return ca_time ? ca_window_due(validity, *ca_time, now) : lifetime_due(name, validity, now);
}

sys_seconds draw_renewal_time(sys_seconds start, sys_seconds end, sys_seconds now,
                              double fraction) {
    // Also covers a window that is already over: the entry is then due at once.
    if (now >= start) return now;
    if (end <= start) return start;
    return start + share_of(end - start, fraction);
}

seconds ask_again_after(std::optional<seconds> retry_after) {
    return std::clamp(retry_after.value_or(std::chrono::hours(6)), seconds(std::chrono::minutes(1)),
                      seconds(std::chrono::hours(24)));
}

seconds failed_ask_backoff(int failures) {
    // Failures 1 to 5 wait 1, 2, 4, 8 and 16 hours; from the sixth on, 32 hours is cut to 24. The
    // clamp keeps the shift small however long the run of failures.
    const int doublings = std::clamp(failures - 1, 0, 5);
    return std::min<seconds>(std::chrono::hours(1) * (1 << doublings), std::chrono::hours(24));
}

}  // namespace certnook::service
