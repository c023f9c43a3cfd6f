#include "service/attempt_record.h"

#include "log/log.h"
#include "service/rate_limit_backoff.h"

namespace certnook::service {

store::LastAttempt attempt_record(const Status& outcome,
                                  std::chrono::system_clock::time_point now) {
    store::LastAttempt attempt;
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
    if (auto kept = store::RecordLastAttempt(store, name, attempt); !kept)
        log::linef("Failed to record the last attempt, Domain: %s: %s", name.c_str(),
                   kept.error().message.c_str());
}

}  // namespace certnook::service
