#include "service/claimed_issuance.h"

#include "log/log.h"
#include "store/last_attempt.h"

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

}  // namespace

IssueFn ClaimedIssuance(store::CertStore& store, IssueFn issue, WhenHeld when_held,
                        std::chrono::seconds wait) {
    return [&store, issue = std::move(issue), when_held, wait](const config::Domain& domain) {
        const std::string& name = domain.Name;
        auto claimed = store.Claim(name);
        if (!claimed)
            return Status(fail("entry " + name + " cannot be claimed in the store, so nothing "
                               "is ordered: " + claimed.error().message));
        if (claimed->claim) {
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

}  // namespace certnook::service
