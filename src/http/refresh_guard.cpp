#include "http/refresh_guard.h"

#include "base/strings.h"
#include "config/env_lookup.h"

namespace certnook::http {
namespace {

// A whole number within [low, high] from NAME or NAME_FILE; `fallback` when unset.
Result<long long> bounded_setting(const char* name, long long low, long long high,
                                  long long fallback, const char* unit) {
    auto text = config::env_or_file(name);
    if (!text) return fallback;
    long long value = 0;
    if (!parse_int64(*text, value) || value < low || value > high)
        return fail(strprintf("Invalid %s: %s (want a whole number%s, %lld to %lld)", name,
                              text->c_str(), unit, low, high));
    return value;
}

}  // namespace

Result<RefreshPolicy> refresh_policy_from_env() {
    RefreshPolicy policy;
    if (auto mode = config::env_or_file("CERTNOOK_REFRESH_TOKEN")) {
        if (*mode != "required" && *mode != "none")
            return fail(strprintf("Invalid CERTNOOK_REFRESH_TOKEN: %s (want required or none)",
                                  mode->c_str()));
        policy.token_required = *mode == "required";
    }
    auto limit = bounded_setting("CERTNOOK_DUPLICATE_CERT_LIMIT", 0, 1000,
                                 policy.duplicate_limit, "");
    if (!limit) return std::unexpected(limit.error());
    policy.duplicate_limit = *limit;
    constexpr long long kMaxWindow = 100LL * 366 * 24 * 3600;
    auto window = bounded_setting("CERTNOOK_DUPLICATE_CERT_WINDOW", 1, kMaxWindow,
                                  policy.duplicate_window.count(), " of seconds");
    if (!window) return std::unexpected(window.error());
    policy.duplicate_window = std::chrono::seconds(*window);
    return policy;
}

bool refresh_allowed(const RefreshPolicy& policy, size_t recent) {
    return policy.duplicate_limit - static_cast<long long>(recent) - 1 >= kRenewalReserve;
}

}  // namespace certnook::http
