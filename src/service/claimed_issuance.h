#pragma once
// An issuance runs only while this process holds the entry's claim in the store: across a
// cluster on one store, one instance orders an entry at a time. A caller that finds another
// instance holding it either waits for that instance's result and answers with it (a refresh:
// one order per entry, cluster-wide) or leaves the entry to it (a renewal: the instances
// share the due entries). On a shared store a rate-limit hold another instance kept in the
// entry's last attempt holds here too. The folder store grants every claim at once.
#include <chrono>
#include <functional>

#include "base/result.h"
#include "config/app_config.h"
#include "service/rate_limit_backoff.h"
#include "service/renewal_deps.h"
#include "store/cert_store.h"

namespace certnook::service {

// The kind of the failure that says another instance has the entry (RenewalScheduler::Done
// counts it as neither an order nor a failure).
inline constexpr const char* kHeldElsewhere = "certnook:held-elsewhere";

enum class WhenHeld { kWaitForResult, kLeave };

// How long a waiting caller waits for another instance's issuance: as long as one may take.
inline constexpr std::chrono::seconds kClaimWait{15 * 60};

// `no_longer_due`, when given, is asked once the claim is held: true leaves the entry as if
// held elsewhere (the caller queued it on a picture of it that an issuance has replaced since).
IssueFn ClaimedIssuance(store::CertStore& store, IssueFn issue, WhenHeld when_held,
                        std::chrono::seconds wait = kClaimWait,
                        std::function<bool(const config::Domain&)> no_longer_due = {});

// Makes deps.issue the renewal loop's issuance under claims: an entry another instance holds
// is left to it, and so is one that is no longer due once the claim is held (another instance
// saved it between the look that queued it and the claim), which would otherwise be ordered
// twice.
void ClaimRenewals(RenewalDeps& deps, store::CertStore& store);

}  // namespace certnook::service
