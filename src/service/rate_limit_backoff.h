#pragma once
// Back-off after the CA's rateLimited answer: the entry is not issued again, by the renewal
// loop or the refresh route, until the time the CA gave in Retry-After (one hour when it gave
// none). Asking again earlier only spends more of the limit. Kept in memory.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "config/app_config.h"

namespace certnook::service {

inline constexpr std::chrono::hours kRateLimitDefaultWait{1};

class RateLimitBackoff {
  public:
    using Clock = std::chrono::system_clock;

    // The time the entry's hold lifts, while it holds at `now`.
    std::optional<Clock::time_point> HeldUntil(const std::string& name,
                                               Clock::time_point now) const;
    void Hold(const std::string& name, Clock::time_point until);

  private:
    mutable std::mutex mu_;
    std::map<std::string, Clock::time_point> until_;
};

// When the hold that `error` starts lifts: the CA's Retry-After, else an hour from `now`;
// nullopt when the error is no rateLimited answer.
std::optional<RateLimitBackoff::Clock::time_point> rate_limit_hold_end(
    const Error& error, RateLimitBackoff::Clock::time_point now);

using IssueFn = std::function<Status(const config::Domain&)>;

// `issue`, except that a held entry fails at once without reaching the CA, and a rateLimited
// failure starts a hold (logged with the time it lifts).
IssueFn HoldOffRateLimited(IssueFn issue, RateLimitBackoff& backoff,
                           std::function<RateLimitBackoff::Clock::time_point()> now =
                               RateLimitBackoff::Clock::now);

}  // namespace certnook::service
