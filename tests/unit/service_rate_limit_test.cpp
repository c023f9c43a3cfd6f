/*
 * Checks how HoldOffRateLimited wraps an issue function, with a scripted outcome and a clock the
 * test moves. A rate-limited result puts a hold on that entry in the backoff, and later calls for
 * it are refused until the hold ends. The fixture records the calls that get through, so a refusal
 * shows as an error without a recorded call.
 */
#include <gtest/gtest.h>

#include <vector>

#include "acme/problem_types.h"
#include "service/rate_limit_backoff.h"

namespace certnook::service {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimitBackoff::Clock;

struct Fixture {
    RateLimitBackoff backoff;
    Clock::time_point now = Clock::time_point{} + 1000h;
    std::vector<std::string> calls;
    Status outcome;
    // The lambdas capture this, so a Fixture must stay where it was built and not be copied.
    IssueFn issue = HoldOffRateLimited(
        [this](const config::Domain& d) {
            calls.push_back(d.Name);
            return outcome;
        },
        backoff, [this] { return now; });

    Status run(const std::string& name) { return issue(config::Domain{name, "", {}}); }
};

// retry_at is an absolute time; without one the hold lasts an hour.
Error rate_limited(std::optional<Clock::time_point> retry_at) {
    Error e{"acme: error: 429 :: POST :: https://ca/new-order :: rateLimited :: too many"};
    e.kind = acme::kRateLimited;
    e.retry_at = retry_at;
    return e;
}

TEST(RateLimitBackoff, HoldsTheEntryUntilTheRetryAfterTimeOrAnHour) {
    struct Case {
        const char* label;
        std::optional<std::chrono::seconds> retry_after;
        std::chrono::seconds held;
    } cases[] = {{"Retry-After: 120", 120s, 120s}, {"no Retry-After", std::nullopt, 3600s}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Fixture f;
        std::optional<Clock::time_point> at;
        if (c.retry_after) at = f.now + *c.retry_after;
        f.outcome = std::unexpected(rate_limited(at));
        auto first = f.run("www");
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().kind, acme::kRateLimited);

        f.outcome = {};
        // One second short of the end, 119 s or 3599 s in; the outcome is now success, so an error
        // can only come from the hold.
        f.now += c.held - 1s;
        auto held = f.run("www");
        ASSERT_FALSE(held);
        EXPECT_EQ(held.error().message.rfind("skipped: the certificate authority's rate limit "
                                             "holds until ", 0),
                  0u)
            << held.error().message;
        EXPECT_TRUE(f.run("other"));  // only the limited entry waits
        EXPECT_EQ(f.calls, (std::vector<std::string>{"www", "other"}));

        // Exactly at the end the entry is free again.
        f.now += 1s;
        EXPECT_TRUE(f.run("www"));
        EXPECT_EQ(f.calls.back(), "www");
    }
}

TEST(RateLimitBackoff, OtherFailuresAreNotHeld) {
    Fixture f;
    Error e{"acme: error: 400 :: POST :: https://ca/new-order :: rejectedIdentifier :: no"};
    e.kind = "urn:ietf:params:acme:error:rejectedIdentifier";
    // A retry time alone must not cause a hold; the kind decides.
    e.retry_at = f.now + 600s;
    f.outcome = std::unexpected(e);
    EXPECT_FALSE(f.run("www"));
    EXPECT_FALSE(f.run("www"));
    EXPECT_EQ(f.calls.size(), 2u);
}

}  // namespace
}  // namespace certnook::service
