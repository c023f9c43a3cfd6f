#pragma once
// Keeping each issuance's outcome in the entry's last-attempt.json (store/last_attempt.h), for
// `certnook list`. Called where an issuance ends, by the service and by `apply`.
#include <chrono>
#include <string>

#include <optional>
#include <vector>

#include "base/result.h"
#include "config/app_config.h"
#include "service/rate_limit_backoff.h"
#include "store/cert_store.h"
#include "store/last_attempt.h"

namespace certnook::service {

// The record of an issuance that ended with `outcome` at `now`: a rateLimited failure carries
// the end of the hold it starts (rate_limit_backoff.h).
store::LastAttempt attempt_record(const Status& outcome, std::chrono::system_clock::time_point now);

// Writes that record for the entry `name`; a record that cannot be written is logged, never
// fatal: the issuance's outcome stands.
void KeepLastAttempt(const store::CertStore& store, const std::string& name, const Status& outcome);

// Holds again the entries whose kept record says the CA's rate limit holds past `now`: a
// restart must not spend more of the limit before the CA's time. Each is logged.
void RestoreRateLimitHolds(const std::optional<std::vector<config::Domain>>& domains,
                           const store::CertStore& store, RateLimitBackoff& backoff,
                           std::chrono::system_clock::time_point now);

}  // namespace certnook::service
