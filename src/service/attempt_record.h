#pragma once
// Keeping each issuance's outcome in the entry's last-attempt.json (store/last_attempt.h), for
// `certnook list`. Called where an issuance ends, by the service and by `apply`.
#include <chrono>
#include <string>

#include "base/result.h"
#include "store/cert_store.h"
#include "store/last_attempt.h"

namespace certnook::service {

// The record of an issuance that ended with `outcome` at `now`: a rateLimited failure carries
// the end of the hold it starts (rate_limit_backoff.h).
store::LastAttempt attempt_record(const Status& outcome, std::chrono::system_clock::time_point now);

// Writes that record for the entry `name`; a record that cannot be written is logged, never
// fatal: the issuance's outcome stands.
void KeepLastAttempt(const store::CertStore& store, const std::string& name, const Status& outcome);

}  // namespace certnook::service
