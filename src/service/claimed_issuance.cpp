#include "service/claimed_issuance.h"

#include "base/go_on.h"
#include "base/strings.h"
#include "log/log.h"
#include "service/renewal_due.h"
#include "service/renewal_info_tracker.h"
#include "store/last_attempt.h"
#include "store/renewal_record.h"
#include "x509/cert_time.h"

namespace certnook::service {
namespace {

// The other instance's outcome, from the entry's last attempt as it kept it: one written
// since it took the claim, by the store's revisions where it counts them (the other
// instance's clock is not this one's), else by this clock.
Status outcome_of_other(const store::CertStore& store, const std::string& name,
                        std::chrono::sys_seconds since, const store::ClaimOutcome& claimed) {
    const std::string& holder = claimed.holder;
    auto last = store::ReadLastAttempt(store, name);
    bool its_own = claimed.held_since > 0
                       ? store.RecordRevision(name, store::kLastAttemptFile) > claimed.held_since
                       : last && *last && (*last)->at >= since;
    if (last && *last && its_own) {
        if ((*last)->ok) return {};
        return fail((*last)->error.empty() ? "the issuance by " + holder + " failed"
                                           : (*last)->error);
    }
    return fail("entry " + name + " was being issued by " + holder +
                ", which ended without a result");
}

// A hold another instance kept in the entry's last attempt, on a store shared with it.
std::optional<std::chrono::sys_seconds> held_by_the_cluster(const store::CertStore& store,
                                                            const std::string& name) {
    if (!store.shared()) return std::nullopt;
    auto last = store::ReadLastAttempt(store, name);
    if (!last || !*last || !(*last)->held_until) return std::nullopt;
    if (*(*last)->held_until <= std::chrono::system_clock::now()) return std::nullopt;
    return *(*last)->held_until;
}

}  // namespace

IssueFn ClaimedIssuance(store::CertStore& store, IssueFn issue, WhenHeld when_held,
                        std::chrono::seconds wait,
                        std::function<bool(const config::Domain&)> no_longer_due) {
    return [&store, issue = std::move(issue), when_held, wait,
            no_longer_due = std::move(no_longer_due)](const config::Domain& domain) {
        const std::string& name = domain.Name;
        auto claimed = store.Claim(name);
        if (!claimed)
            return Status(fail("entry " + name + " cannot be claimed in the store, so nothing "
                               "is ordered: " + claimed.error().message));
        if (claimed->claim) {
            if (no_longer_due && no_longer_due(domain)) {
                Error e{"entry " + name + " was saved by another issuance since this pass "
                        "looked at it and is not due", kHeldElsewhere};
                return Status(std::unexpected(std::move(e)));
            }
            if (auto until = held_by_the_cluster(store, name))
                return Status(fail(strprintf(
                    "skipped: the certificate authority's rate limit holds until %s (kept in the "
                    "shared store)",
                    x509::rfc3339_utc(x509::Instant{*until, 0}).c_str())));
            // A claim that runs out mid-way (this instance cut off from the store past its
            // lease) lets another instance order the entry: the issuance gives up before its
            // next step at the CA rather than spend a second certificate of the same names.
            const store::EntryClaim& claim = *claimed->claim;
            // Said as held elsewhere: the entry is not held back as if the CA had refused it.
            GoOnScope while_claimed([&claim, &name]() -> Status {
                if (claim.held()) return {};
                return std::unexpected(Error{
                    "entry " + name + ": its claim was lost (the lease in the store ran out), "
                    "so another instance may be ordering it; this issuance is given up",
                    kHeldElsewhere});
            });
            Status outcome = issue(domain);
            // An issuance whose claim ran out mid-way saved nothing (its save was fenced).
            if (!claimed->claim->held() && outcome)
                log::linef("[WARNING] [%s] the entry's claim was lost during the issuance",
                           name.c_str());
            return outcome;
        }
        if (when_held == WhenHeld::kLeave) {
            Error e{"entry " + name + " is being issued by " + claimed->holder, kHeldElsewhere};
            return Status(std::unexpected(std::move(e)));
        }
        log::linef("[INFO] [%s] is being issued by %s; waiting for its result", name.c_str(),
                   claimed->holder.c_str());
        const auto since = std::chrono::floor<std::chrono::seconds>(
            std::chrono::system_clock::now() - std::chrono::seconds(1));
        store.WaitReleased(name, wait);
        return outcome_of_other(store, name, since, *claimed);
    };
}

void ClaimRenewals(RenewalDeps& deps, store::CertStore& store) {
    // Asked once the claim is held, when the store shows what the claim's last holder saved:
    // an entry that instance (or a refresh here) saved since the look that queued it is due no
    // longer. Reads quietly: the look has said what is missing.
    auto no_longer_due = [&store, now = deps.now](const config::Domain& domain) {
        auto files = store.Read(domain.Name);
        if (!files) return false;
        store::CertInfo info;
        if (!store::decode_cert_info(files->info, info)) return false;
        auto kept = store::ReadRenewalRecord(store, domain.Name);
        return !entry_due(domain.Name, info.Info,
                          kept ? kept_renewal_time(*kept, info.Info) : std::nullopt, now())
                    .due;
    };
    deps.issue = ClaimedIssuance(store, std::move(deps.issue), WhenHeld::kLeave, kClaimWait,
                                 std::move(no_longer_due));
}

}  // namespace certnook::service
