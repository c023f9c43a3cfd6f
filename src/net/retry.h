#pragma once
// Retries with doubling back-off for calls whose failures may pass (transport errors,
// throttling, 5xx answers); the caller says which failures those are.
#include <algorithm>
#include <chrono>
#include <thread>

namespace certnook::net {

struct RetryPolicy {
    int attempts = 4;                            // first try included
    std::chrono::milliseconds first_delay{500};  // doubled after each retry
    std::chrono::milliseconds max_delay{4000};
};

// Calls `attempt` until it succeeds, fails for good (`retryable(error)` false) or the attempts
// run out; `announce(error, delay)` before each pause.
template <class Attempt, class Retryable, class Announce>
auto with_retries(const RetryPolicy& policy, Attempt&& attempt, Retryable&& retryable,
                  Announce&& announce) -> decltype(attempt()) {
    auto delay = policy.first_delay;
    for (int n = 1;; ++n) {
        auto r = attempt();
        if (r || n >= policy.attempts || !retryable(r.error())) return r;
        announce(r.error(), delay);
        std::this_thread::sleep_for(delay);
        delay = std::min(delay * 2, policy.max_delay);
    }
}

}  // namespace certnook::net
