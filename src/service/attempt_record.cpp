/*
 * Turns an issuance's outcome into a record, saves it in the store, and after a restart reads the
 * records back to renew rate-limit holds. KeepLastAttempt writes through attempt_record;
 * RestoreRateLimitHolds uses the held_until that was saved there.
 */
#include "service/attempt_record.h"

#include "log/log.h"
#include "x509/cert_time.h"

namespace certnook::service {

store::LastAttempt attempt_record(const Status& outcome,
                                  std::chrono::system_clock::time_point now) {
    store::LastAttempt attempt;
    // Whole seconds, rounded down here but up for the hold below: a hold ending at 12:00:00.2 is
    // kept as 12:00:01, so rounding never ends it early.
    attempt.at = std::chrono::floor<std::chrono::seconds>(now);
    attempt.ok = outcome.has_value();
    if (attempt.ok) return attempt;
    attempt.error = outcome.error().message;
    if (auto until = rate_limit_hold_end(outcome.error(), now))
        attempt.held_until = std::chrono::ceil<std::chrono::seconds>(*until);
    return attempt;
}

void KeepLastAttempt(const store::CertStore& store, const std::string& name,
                     const Status& outcome) {
    const store::LastAttempt attempt = attempt_record(outcome, std::chrono::system_clock::now());
    // A failed write is only logged, so the caller goes on with the issuance's own outcome.
    if (auto kept = store::RecordLastAttempt(store, name, attempt); !kept)
        log::linef("Failed to record the last attempt, Domain: %s: %s", name.c_str(),
                   kept.error().message.c_str());
}

void RestoreRateLimitHolds(const std::optional<std::vector<config::Domain>>& domains,
                           const store::CertStore& store, RateLimitBackoff& backoff,
                           std::chrono::system_clock::time_point now) {
    if (!domains) return;
    for (const config::Domain& domain : *domains) {
        // An unreadable record is list's to report; it holds nothing here.
        auto kept = store::ReadLastAttempt(store, domain.Name);
        // Checks in order that the read worked, a record exists, it has a hold, and the hold ends
        // after `now`; one ending exactly at `now` is over.
        if (!kept || !*kept || !(*kept)->held_until || *(*kept)->held_until <= now) continue;
        backoff.Hold(domain.Name, *(*kept)->held_until);
        log::linef(
            "Rate limited by the certificate authority, Domain: %s; no new attempt until %s "
            "(kept from before the restart)",
            domain.Name.c_str(), x509::rfc3339_utc(x509::Instant{*(*kept)->held_until, 0}).c_str());
    }
}

}  // namespace certnook::service
