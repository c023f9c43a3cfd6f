/*
 * Wraps an issue function so that an entry the CA has rate limited is refused locally until its
 * hold lifts. The wrapper asks HeldUntil first, calls the wrapped function only when no hold is in
 * force, and turns a rate-limit error into a new Hold. The mutex covers just the map of holds, not
 * the issuance, so a slow issuance does not block other entries here.
 */
#include "service/rate_limit_backoff.h"

#include "acme/problem_types.h"
#include "base/strings.h"
#include "log/log.h"
#include "x509/cert_time.h"

namespace certnook::service {
namespace {

std::string utc_text(RateLimitBackoff::Clock::time_point t) {
    return x509::rfc3339_utc(x509::Instant{std::chrono::floor<std::chrono::seconds>(t), 0});
}

}  // namespace

std::optional<RateLimitBackoff::Clock::time_point> RateLimitBackoff::HeldUntil(
    const std::string& name, Clock::time_point now) const {
    std::lock_guard lock(mu_);
    auto it = until_.find(name);
    // At exactly its end time a hold no longer counts. Lapsed holds stay in the map until the next
    // Hold for that name overwrites them.
    if (it == until_.end() || it->second <= now) return std::nullopt;
    return it->second;
}

void RateLimitBackoff::Hold(const std::string& name, Clock::time_point until) {
    std::lock_guard lock(mu_);
    until_[name] = until;
}

std::optional<RateLimitBackoff::Clock::time_point> rate_limit_hold_end(
    const Error& error, RateLimitBackoff::Clock::time_point now) {
    if (error.kind != acme::kRateLimited) return std::nullopt;
    return error.retry_at.value_or(now + kRateLimitDefaultWait);
}

// `backoff` is captured by reference and must outlive the returned function.
IssueFn HoldOffRateLimited(IssueFn issue, RateLimitBackoff& backoff,
                           std::function<RateLimitBackoff::Clock::time_point()> now) {
    return [issue = std::move(issue), &backoff, now = std::move(now)](
               const config::Domain& domain) -> Status {
        if (auto until = backoff.HeldUntil(domain.Name, now()))
            return fail(strprintf("skipped: the certificate authority's rate limit holds until %s",
                                  utc_text(*until).c_str()));
        Status issued = issue(domain);
        if (issued) return issued;
        // The clock is read again after the issuance, so the default hour counts from the failure
        // rather than from the start of the attempt.
        auto until = rate_limit_hold_end(issued.error(), now());
        if (!until) return issued;
        backoff.Hold(domain.Name, *until);
        log::linef("Rate limited by the certificate authority, Domain: %s; no new attempt until %s",
                   domain.Name.c_str(), utc_text(*until).c_str());
        return issued;
    };
}

}  // namespace certnook::service
