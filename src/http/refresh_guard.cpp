/*
 * Reads the refresh policy from the environment, stopping at the first unusable setting, and
 * decides whether one more issuance fits the duplicate limit.
 */
#include "http/refresh_guard.h"

#include "base/strings.h"
#include "config/env_lookup.h"

namespace certnook::http {

Result<RefreshPolicy> refresh_policy_from_env() {
    RefreshPolicy policy;
    if (auto mode = config::env_or_file("CERTNOOK_REFRESH_TOKEN")) {
        if (*mode != "required" && *mode != "none")
            return fail(strprintf("Invalid CERTNOOK_REFRESH_TOKEN: %s (want required or none)",
                                  mode->c_str()));
        policy.token_required = *mode == "required";
    }
    auto limit = config::env_bounded_int("CERTNOOK_DUPLICATE_CERT_LIMIT", 0, 1000,
                                 policy.duplicate_limit, "");
    if (!limit) return std::unexpected(limit.error());
    policy.duplicate_limit = *limit;
    // This is 3,162,240,000 seconds, more than a 32-bit int holds, so the product starts as a long
    // long.
    constexpr long long kMaxWindow = 100LL * 366 * 24 * 3600;
    auto window = config::env_bounded_int("CERTNOOK_DUPLICATE_CERT_WINDOW", 1, kMaxWindow,
                                  policy.duplicate_window.count(), " of seconds");
    if (!window) return std::unexpected(window.error());
    policy.duplicate_window = std::chrono::seconds(*window);
    return policy;
}

bool refresh_allowed(const RefreshPolicy& policy, size_t recent) {
    // With a limit of 5 and a reserve of 2, two recent issuances leave 5 - 2 - 1 = 2 and pass,
    // while three leave 1 and do not. The cast keeps the sum signed: a count above the limit goes
    // negative instead of wrapping to a huge number.
    return policy.duplicate_limit - static_cast<long long>(recent) - 1 >= kRenewalReserve;
}

}  // namespace certnook::http
