#include "service/claimed_issuance.h"

#include <map>
#include <memory>
#include <mutex>

#include "base/strings.h"
#include "log/log.h"
#include "store/last_attempt.h"
#include "x509/cert_time.h"

namespace certnook::service {
namespace {

// The other instance's outcome, from the entry's last attempt as it kept it.
Status outcome_of_other(const store::CertStore& store, const std::string& name,
                        std::chrono::sys_seconds since, const std::string& holder) {
    auto last = store::ReadLastAttempt(store, name);
    if (last && *last && (*last)->at >= since) {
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
                        std::function<bool(const std::string& name)> saved_since_look) {
    return [&store, issue = std::move(issue), when_held, wait,
            saved_since_look = std::move(saved_since_look)](const config::Domain& domain) {
        const std::string& name = domain.Name;
        auto claimed = store.Claim(name);
        if (!claimed)
            return Status(fail("entry " + name + " cannot be claimed in the store, so nothing "
                               "is ordered: " + claimed.error().message));
        if (claimed->claim) {
            if (saved_since_look && saved_since_look(name)) {
                Error e{"entry " + name + " was saved by another issuance since this pass "
                        "looked at it", kHeldElsewhere};
                return Status(std::unexpected(std::move(e)));
            }
            if (auto until = held_by_the_cluster(store, name))
                return Status(fail(strprintf(
                    "skipped: the certificate authority's rate limit holds until %s (kept in the "
                    "shared store)",
                    x509::rfc3339_utc(x509::Instant{*until, 0}).c_str())));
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
        return outcome_of_other(store, name, since, claimed->holder);
    };
}

void ClaimRenewals(RenewalDeps& deps, store::CertStore& store) {
    struct Looks {
        std::mutex mutex;
        std::map<std::string, store::EntryStamp> seen;  // each entry's stamp at the last look
    };
    auto looks = std::make_shared<Looks>();
    // Taken before the look reads the entry: a save shown in between makes the kept stamp
    // older than what the look saw, never newer.
    deps.entry_complete = [looks, &store, complete = std::move(deps.entry_complete)](
                              const config::Domain& domain) {
        auto stamp = store.Stamp(domain.Name);
        {
            std::lock_guard guard(looks->mutex);
            looks->seen[domain.Name] = std::move(stamp);
        }
        return complete(domain);
    };
    // Under the claim the store shows what the claim's last holder saved.
    auto saved_since_look = [looks, &store](const std::string& name) {
        auto now = store.Stamp(name);
        std::lock_guard guard(looks->mutex);
        auto it = looks->seen.find(name);
        return it != looks->seen.end() && it->second.id != now.id;
    };
    deps.issue = ClaimedIssuance(store, std::move(deps.issue), WhenHeld::kLeave, kClaimWait,
                                 std::move(saved_since_look));
}

}  // namespace certnook::service
