#pragma once
// What the refresh route checks before it issues: the caller's token when the operator asks
// for one, and the CA's duplicate-certificate limit (Let's Encrypt: 5 certificates for one
// exact set of names per 7 days). Refreshes may spend that limit only down to a reserve kept
// for the renewal loop, so no run of refresh calls can make the next renewal fail on it. And
// the model of the CA's other limits, so that a run of refreshes of an entry that fails cannot
// spend the failed validations the CA allows a name (Let's Encrypt: 5 an hour, then the name,
// renewals included, is refused for an hour).
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "config/app_config.h"

namespace certnook::http {

// Issuances of the limit a refresh must leave untouched.
inline constexpr long long kRenewalReserve = 2;

struct RefreshPolicy {
    bool token_required = false;
    long long duplicate_limit = 5;
    std::chrono::seconds duplicate_window = std::chrono::hours(24 * 7);
};

// CERTNOOK_REFRESH_TOKEN ("required" or "none"), CERTNOOK_DUPLICATE_CERT_LIMIT (0 to 1000)
// and CERTNOOK_DUPLICATE_CERT_WINDOW (seconds, 1 to 100 years), each also as NAME_FILE. An
// unset variable keeps the default; one that is set but unusable is an error.
Result<RefreshPolicy> refresh_policy_from_env();

// Whether one more issuance, after `recent` within the window, leaves the reserve.
bool refresh_allowed(const RefreshPolicy& policy, size_t recent);

// The refresh route's checks. Without `issuances` the budget is not checked.
struct RefreshGuard {
    RefreshPolicy policy;
    // The recorded issuance times of the entry with this name.
    std::function<Result<std::vector<std::chrono::sys_seconds>>(const std::string& name)>
        issuances;
    std::function<std::chrono::sys_seconds()> now = [] {
        return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    };
    // The model of the CA's limits the renewal loop uses too. `limits_held` is asked before an
    // issuance starts: nullopt lets it go, else the time the entry's hold ends (its recent
    // failed validations, the account's orders). `limits_ended` is told how an issuance it let
    // go ended. Null: not asked.
    std::function<std::optional<std::chrono::sys_seconds>(const config::Domain&)> limits_held =
        nullptr;
    std::function<void(const config::Domain&, const Status&)> limits_ended = nullptr;
    // When the entry's last issuance failed recently, the time until which a refresh waits for
    // it (as the renewal loop waits for its next look); nullopt lets it go. Null: not asked.
    // Without it any client could have a failing entry ordered, and its DNS records published,
    // at every call.
    std::function<std::optional<std::chrono::sys_seconds>(const std::string& name)>
        failure_held = nullptr;
};

}  // namespace certnook::http
