#pragma once
// What `certnook list` says about one configured entry, from the store alone (the service need
// not run): its certificate's end, when the renewal loop will renew it and why (the same rule
// the loop follows: renewal_due.h, with the CA's time kept in renewal.json), a rate-limit hold,
// and the last attempt (last-attempt.json).
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "service/renewal_due.h"
#include "store/cert_info.h"
#include "store/cert_store.h"
#include "store/last_attempt.h"
#include "store/renewal_record.h"
#include "store/revoked_record.h"

namespace certnook::service {

enum class StoredState {
    kNoCertificate,  // no entry folder, or none of its three files
    kIncomplete,     // some of the three files missing
    kUnreadable,     // present, but a file cannot be read or info.json gives no end
    kValid,          // a certificate whose end is known
};

// Why the entry is renewed when it is.
enum class NextReason {
    kNoCertificate,
    kIncomplete,
    kUnreadable,
    kLifetime,       // the lifetime rule
    kCaWindow,       // the time drawn in the CA's renewal window (RFC 9773)
    kLastMoment,     // the CA's time is later than the certificate can wait
    kRateLimitHold,  // due before, but the CA's rate limit holds the entry until then
    kRevoked,        // the stored certificate is revoked; renewed when the rule above says
};

// What the store holds for one entry.
struct StoredEntry {
    StoredState state = StoredState::kNoCertificate;
    std::string problem;              // what is missing or unreadable, for the states above kValid
    store::CertInfoDetails validity;  // kValid only
    // kValid only: the stored certificate was revoked (revoked.json describes it).
    std::optional<store::RevokedRecord> revoked;
    std::optional<store::RenewalRecord> renewal;
    std::optional<store::LastAttempt> last;
    std::string last_problem;  // last-attempt.json that cannot be read
};

struct EntryStatus {
    std::string name;
    std::vector<std::string> hosts;
    StoredState state = StoredState::kNoCertificate;
    std::string problem;
    std::optional<std::chrono::sys_seconds> not_after;
    std::optional<long long> days_left;  // whole days, rounded down; negative once expired
    bool due = false;                    // due now: the next look issues it
    std::chrono::sys_seconds next{};     // when it is (or became) due, or the hold's end
    NextReason reason = NextReason::kNoCertificate;
    std::optional<std::chrono::sys_seconds> held_until;  // while the hold lasts
    std::optional<store::RevokedRecord> revoked;         // the stored certificate's revocation
    std::optional<store::LastAttempt> last;
    std::string last_problem;
    // Challenge records an issuance published and never removed (its process was killed).
    std::vector<std::string> records_left;
};

// The entry's status at `now` from what the store holds.
EntryStatus entry_status(const config::Domain& domain, const StoredEntry& stored, SysNanos now);

// Reads the entry's files (under its locks) without logging; never fails: what cannot be read
// is said in the result.
StoredEntry ReadStoredEntry(const store::CertStore& store, const config::Domain& domain);

// "no-certificate", "lifetime", "ca-window", "rate-limit-hold", ...: the words list prints.
const char* reason_word(NextReason reason);

}  // namespace certnook::service
