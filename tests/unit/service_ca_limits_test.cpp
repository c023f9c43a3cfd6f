#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/ca_limits.h"

namespace certnook::service {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::sys_seconds;

const Time t0 = Time{} + std::chrono::days(20000);

PlannedOrder order(std::vector<std::string> names) {
    return PlannedOrder{std::move(names)};
}
PlannedOrder renewal(std::vector<std::string> names) {
    return PlannedOrder{std::move(names), true};
}

// Each limit with Let's Encrypt's numbers: the oldest event at t0, the rest half a window
// later. One short of the limit passes; at the limit the order waits for the oldest to leave
// (a sliding window, not one that restarts), and then for the next oldest once one more is
// recorded. An order outside the limit's key passes all along.
TEST(CaLimits, EachLimitRefusesAtItsThresholdUntilItsOldestEventLeaves) {
    struct Case {
        const char* label;
        int limit;
        std::chrono::seconds window;
        // Records the i-th event.
        std::function<void(CaLimits&, int i, Time)> record;
        PlannedOrder limited;
        std::optional<PlannedOrder> other;  // one the limit does not cover
    } cases[] = {
        {"orders per account", 300, 3h,
         [](CaLimits& l, int i, Time at) {
             l.ordered(order({"h" + std::to_string(i) + ".example.com"}), at);
         },
         order({"new.example.org"}), std::nullopt},
        {"certificates per registered domain", 50, std::chrono::days(7),
         [](CaLimits& l, int i, Time at) {
             l.issued(order({"h" + std::to_string(i) + ".example.co.uk"}), at);
         },
         order({"new.example.co.uk", "www.example.org"}), order({"www.other.co.uk"})},
        // The set is the same however it is written: case, order and repeats do not matter.
        {"certificates per set of names", 5, std::chrono::days(7),
         [](CaLimits& l, int, Time at) {
             l.issued(renewal({"www.example.com", "example.com"}), at);
         },
         renewal({"EXAMPLE.com", "www.example.com", "example.com"}), renewal({"www.example.com"})},
        // A wildcard's authorization is for the name under it.
        {"failed authorizations per identifier", 5, 1h,
         [](CaLimits& l, int, Time at) { l.failed(order({"*.example.com"}), at); },
         order({"example.net", "Example.com"}), order({"www.example.com"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CaLimits limits;
        const Time half = t0 + c.window / 2;
        c.record(limits, 0, t0);
        for (int i = 1; i < c.limit - 1; ++i) c.record(limits, i, half);
        EXPECT_EQ(limits.blocked_until(c.limited, half), std::nullopt);

        c.record(limits, c.limit - 1, half);
        EXPECT_EQ(limits.blocked_until(c.limited, half), t0 + c.window);
        EXPECT_EQ(limits.blocked_until(c.limited, t0 + c.window - 1s), t0 + c.window);
        if (c.other) {
            EXPECT_EQ(limits.blocked_until(*c.other, half), std::nullopt);
        }
        EXPECT_EQ(limits.blocked_until(c.limited, t0 + c.window), std::nullopt);

        c.record(limits, c.limit, t0 + c.window);
        EXPECT_EQ(limits.blocked_until(c.limited, t0 + c.window), half + c.window);
    }
}

TEST(CaLimits, ARenewalCountsTowardItsDomainButIsNotRefusedByIt) {
    CaLimits limits;
    const auto week = std::chrono::days(7);
    limits.issued(order({"first.example.com"}), t0);
    for (int i = 0; i < 49; ++i)
        limits.issued(order({"h" + std::to_string(i) + ".example.com"}), t0 + 1h);
    EXPECT_EQ(limits.blocked_until(renewal({"www.example.com"}), t0 + 2h), std::nullopt);
    limits.issued(renewal({"www.example.com"}), t0 + 2h);
    // 51 in the window: a new name waits until two have left, not one.
    EXPECT_EQ(limits.blocked_until(order({"new.example.com"}), t0 + 2h), t0 + 1h + week);
    // The set-of-names limit still holds the renewal.
    for (int i = 0; i < 4; ++i) limits.issued(renewal({"www.example.com"}), t0 + 3h);
    EXPECT_EQ(limits.blocked_until(renewal({"www.example.com"}), t0 + 3h), t0 + 2h + week);
}

// A name and its wildcard are two authorizations for one identifier; a name written twice is
// one.
TEST(CaLimits, FailuresCountOncePerAuthorization) {
    CaLimits limits;
    for (int i = 0; i < 2; ++i)
        limits.failed(order({"example.com", "*.example.com", "EXAMPLE.com"}), t0);
    EXPECT_EQ(limits.blocked_until(order({"example.com"}), t0), std::nullopt);
    limits.failed(order({"example.com"}), t0 + 1min);
    EXPECT_EQ(limits.blocked_until(order({"www.example.com", "example.com"}), t0 + 1min), t0 + 1h);
}

// Each limit in turn, at its own time: the exempt order passes, and what it recorded holds
// the same names' next ordinary order.
TEST(CaLimits, RenewalsTheCaScheduledAreExemptButCount) {
    CaLimits limits;
    PlannedOrder ari{{"www.example.com"}, true, true};
    for (int i = 0; i < 299; ++i) limits.ordered(order({"a.example.org"}), t0);
    limits.ordered(ari, t0);
    EXPECT_EQ(limits.blocked_until(ari, t0), std::nullopt);
    EXPECT_EQ(limits.blocked_until(renewal({"www.example.com"}), t0), t0 + 3h);

    const Time later = t0 + 3h;
    for (int i = 0; i < 5; ++i) limits.failed(ari, later);
    EXPECT_EQ(limits.blocked_until(ari, later), std::nullopt);
    EXPECT_EQ(limits.blocked_until(renewal({"www.example.com"}), later), later + 1h);

    const Time latest = t0 + 5h;
    for (int i = 0; i < 5; ++i) limits.issued(ari, latest);
    for (int i = 0; i < 45; ++i)
        limits.issued(order({"h" + std::to_string(i) + ".example.com"}), latest);
    EXPECT_EQ(limits.blocked_until(ari, latest), std::nullopt);
    EXPECT_EQ(limits.blocked_until(renewal({"www.example.com"}), latest),
              latest + std::chrono::days(7));
    EXPECT_EQ(limits.blocked_until(order({"new.example.com"}), latest),
              latest + std::chrono::days(7));
}

TEST(CaLimits, AnOrderUnderSeveralDomainsWaitsForEach) {
    CaLimits limits;
    // Two names under one domain count once for it; a certificate across two domains counts
    // for both.
    for (int i = 0; i < 49; ++i)
        limits.issued(order({"a" + std::to_string(i) + ".example.com",
                             "b" + std::to_string(i) + ".example.com"}),
                      t0);
    EXPECT_EQ(limits.blocked_until(order({"new.example.com"}), t0), std::nullopt);
    limits.issued(order({"x.example.com", "x.example.org"}), t0 + 1h);
    for (int i = 0; i < 49; ++i)
        limits.issued(order({"h" + std::to_string(i) + ".example.org"}), t0 + 2h);
    limits.issued(order({"www.example.net"}), t0 + 2h);  // far under its limit

    const auto week = std::chrono::days(7);
    EXPECT_EQ(limits.blocked_until(order({"new.example.com"}), t0 + 3h), t0 + week);
    EXPECT_EQ(limits.blocked_until(order({"new.example.org"}), t0 + 3h), t0 + 1h + week);
    EXPECT_EQ(limits.blocked_until(order({"new.example.com", "new.example.org"}), t0 + 3h),
              t0 + 1h + week);
    EXPECT_EQ(limits.blocked_until(order({"new.example.com", "new.example.net"}), t0 + 3h),
              t0 + week);
}

// The process's one model, as the refresh route and the renewal workers use it: a refresh only
// asks, and its order counts once placed, so refreshes that end before ordering (held back, a
// DNS provider that refuses) spend nothing; a worker's take counts at once, and the Placed of
// its own issuance on its thread does not count it again.
TEST(SharedCaLimits, OrdersCountOnceAndOnlyWhenPlaced) {
    CaLimitSettings two;
    two.orders_per_account = 2;
    SharedCaLimits limits(two);
    const PlannedOrder a = order({"a.example.com"});
    for (int i = 0; i < 10; ++i) EXPECT_EQ(limits.blocked_until(a, t0), std::nullopt);

    ASSERT_EQ(limits.take(a, t0), std::nullopt);
    limits.Placed(t0);
    limits.ended(a, std::unexpected(Error{"the DNS provider refused", ""}), t0);
    EXPECT_EQ(limits.blocked_until(a, t0), std::nullopt);

    limits.Placed(t0 + 1min);  // a refresh's
    EXPECT_EQ(limits.blocked_until(a, t0 + 2min), t0 + 3h);
    EXPECT_EQ(limits.take(a, t0 + 2min), t0 + 3h);
}

// Five validations the CA refused hold the names an hour; other failures never do.
TEST(SharedCaLimits, OnlyRefusedValidationsHoldTheNames) {
    struct Case {
        const char* what;
        Error error;
        bool held;
    };
    const Case cases[] = {
        {"authorization invalid", {"failed", "certnook:authorization-invalid"}, true},
        {"incorrect TXT record", {"failed", "urn:ietf:params:acme:error:incorrectResponse"}, true},
        {"CAA forbids", {"failed", "urn:ietf:params:acme:error:caa"}, true},
        {"etcd unreachable", {"etcd: connection refused", ""}, false},
        {"held elsewhere", {"held", "certnook:held-elsewhere"}, false},
        {"rate limited", {"slow down", "urn:ietf:params:acme:error:rateLimited"}, false},
        {"account unknown", {"gone", "urn:ietf:params:acme:error:accountDoesNotExist"}, false},
    };
    for (const Case& c : cases) {
        SharedCaLimits limits;
        const PlannedOrder a = order({"a.example.com"});
        for (int i = 0; i < 5; ++i) limits.ended(a, std::unexpected(c.error), t0 + 1min * i);
        EXPECT_EQ(limits.blocked_until(a, t0 + 5min),
                  c.held ? std::optional<Time>(t0 + 1h) : std::nullopt)
            << c.what;
        EXPECT_EQ(counts_as_failed_authorization(c.error), c.held) << c.what;
    }
}

}  // namespace
}  // namespace certnook::service
