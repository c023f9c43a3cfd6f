/*
 * Pins down how concurrent requests for one certificate name are joined, queued or refused by the
 * registry. Where callers must overlap, the issue function blocks in a gate: the test starts
 * callers on threads, polls the registry's counters until they are in place, and only then opens
 * the gate. The remaining tests call from one thread and cover a repeated call and an issue
 * function that throws.
 */
#include "acme/issuance_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace certnook::acme {
namespace {

// An issue function that blocks until released and counts its calls per name.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> calls{0};
    std::atomic<int> entered{0};
    Status outcome;

    Status issue(const config::Domain&) {
        // Counted before blocking, so a test can see that a call has arrived while it is still
        // held.
        ++calls;
        ++entered;
        std::unique_lock lock(mu);
        cv.wait(lock, [this] { return open; });
        return outcome;
    }
    // The flag stays true, so a call that arrives after the release passes straight through.
    // Changing it under the mutex keeps a waiter from missing the notification between its check
    // and its sleep.
    void release() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
};

config::Domain domain(const std::string& name) {
    return config::Domain{name, "a@b.c", {}};
}

// Polls without a time limit: a condition that never comes true hangs the test instead of failing
// it.
void wait_until(const std::function<bool()>& ready) {
    while (!ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(IssuanceRegistry, ConcurrentCallersOfOneNameShareOneIssuance) {
    for (bool succeed : {true, false}) {
        Gate gate;
        if (!succeed) gate.outcome = fail("dns never propagated");
        IssuanceRegistry registry([&gate](const config::Domain& d) { return gate.issue(d); });

        std::vector<Status> results(8);
        std::vector<std::thread> callers;
        std::atomic<int> joined{0};
        auto on_join = [&joined] { ++joined; };
        callers.emplace_back([&] { results[0] = registry.Issue(domain("www"), nullptr, on_join); });
        // The first caller must be running before the rest start, which makes it the one that
        // issues and the other seven the ones that join.
        wait_until([&] { return registry.Running("www"); });
        for (int i = 1; i < 8; ++i)
            callers.emplace_back(
                [&, i] { results[i] = registry.Issue(domain("www"), nullptr, on_join); });
        // Releasing earlier would let a late caller find the issuance finished and start a second
        // one, making gate.calls 2.
        wait_until([&] { return registry.Callers("www") == 8; });
        gate.release();
        for (auto& t : callers) t.join();

        EXPECT_EQ(gate.calls, 1);
        EXPECT_EQ(joined, 7);  // every caller but the one that ran it
        for (const auto& r : results) {
            EXPECT_EQ(r.has_value(), succeed);
            if (!succeed) {
                EXPECT_EQ(r.error().message, "dns never propagated");
            }
        }
        EXPECT_FALSE(registry.Running("www"));
    }
}

TEST(IssuanceRegistry, DifferentNamesRunSideBySide) {
    Gate gate;
    IssuanceRegistry registry([&gate](const config::Domain& d) { return gate.issue(d); });
    std::thread a([&] { EXPECT_TRUE(registry.Issue(domain("a"))); });
    std::thread b([&] { EXPECT_TRUE(registry.Issue(domain("b"))); });
    // If one name held up another, entered would stay at 1 and this wait would not end.
    wait_until([&] { return gate.entered == 2; });  // both inside issue() at once
    gate.release();
    a.join();
    b.join();
    EXPECT_EQ(gate.calls, 2);
}

TEST(IssuanceRegistry, ACallAfterTheEndStartsAFreshIssuance) {
    int calls = 0;
    IssuanceRegistry registry([&calls](const config::Domain&) -> Status {
        ++calls;
        return {};
    });
    EXPECT_TRUE(registry.Issue(domain("x")));
    EXPECT_TRUE(registry.Issue(domain("x")));
    EXPECT_EQ(calls, 2);
}

// The exception's text comes back as the error message, and the second call succeeds because calls
// is then 2 and the name is no longer taken.
TEST(IssuanceRegistry, AThrowingIssuanceIsAFailureAndFreesTheName) {
    int calls = 0;
    IssuanceRegistry registry([&calls](const config::Domain&) -> Status {
        if (++calls == 1) throw std::runtime_error("boom");
        return {};
    });
    auto first = registry.Issue(domain("x"));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "boom");
    EXPECT_FALSE(registry.Running("x"));
    EXPECT_TRUE(registry.Issue(domain("x")));
}

// The admission check guards new issuances only: joining one under way costs nothing.
TEST(IssuanceRegistry, AdmitIsAskedBeforeStartingButNotBeforeJoining) {
    Gate gate;
    IssuanceRegistry registry([&gate](const config::Domain& d) { return gate.issue(d); });
    int asked = 0;
    auto refuse = [&asked]() -> Status {
        ++asked;
        return fail("over budget");
    };
    // The gate is still closed, so this call could not return if the issue function had been
    // entered.
    auto refused = registry.Issue(domain("www"), refuse);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "over budget");
    EXPECT_EQ(gate.calls, 0);
    EXPECT_FALSE(registry.Running("www"));

    Status first, joined;
    std::thread starter([&] { first = registry.Issue(domain("www")); });
    wait_until([&] { return registry.Running("www"); });
    std::thread joiner([&] { joined = registry.Issue(domain("www"), refuse); });
    wait_until([&] { return registry.Callers("www") == 2; });
    gate.release();
    starter.join();
    joiner.join();
    EXPECT_TRUE(first);
    EXPECT_TRUE(joined);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(gate.calls, 1);
}

// After a reload changed an entry, a caller with the new hosts must not take the outcome of an
// order for the old ones as its own; nor may it order beside it (the store is per name).
TEST(IssuanceRegistry, JoinsOnlyAnIssuanceOfTheSameHostsAndProfile) {
    const config::Domain before{"www", "a@b.c", std::vector<std::string>{"www.example.com"}, ""};
    struct Case {
        const char* what;
        config::Domain later;
        bool joins;
    };
    // The contact is not compared; the host list and the profile are. A missing list counts as
    // different from a list with one host.
    const Case cases[] = {
        {"the same entry", before, true},
        {"another contact only", {"www", "x@y.z", before.Host, ""}, true},
        {"a host added",
         {"www", "a@b.c", std::vector<std::string>{"www.example.com", "example.com"}, ""},
         false},
        {"another host", {"www", "a@b.c", std::vector<std::string>{"shop.example.com"}, ""}, false},
        {"no hosts", {"www", "a@b.c", std::nullopt, ""}, false},
        {"another profile", {"www", "a@b.c", before.Host, "shortlived"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Gate gate;
        std::mutex seen_mu;
        std::vector<config::TextList> seen;  // the hosts of each issuance, in order
        int inside = 0, most_inside = 0;
        IssuanceRegistry registry([&](const config::Domain& d) {
            {
                // The lock ends with this block, before the gate. Held across issue(), it would
                // keep a second issuance out and hide the overlap that most_inside is meant to
                // catch.
                std::lock_guard lock(seen_mu);
                seen.push_back(d.Host);
                most_inside = std::max(most_inside, ++inside);
            }
            Status s = gate.issue(d);
            std::lock_guard lock(seen_mu);
            --inside;
            return s;
        });
        int admitted = 0;
        auto admit = [&admitted]() -> Status {
            ++admitted;
            return {};
        };
        Status first, later;
        std::thread a([&] { first = registry.Issue(before); });
        wait_until([&] { return registry.Running("www"); });
        std::thread b([&] { later = registry.Issue(c.later, admit); });
        // A joiner is awaited through Callers and a mismatched caller through Queued, so the
        // release comes only once the second thread has taken its place.
        if (c.joins)
            wait_until([&] { return registry.Callers("www") == 2; });
        else
            wait_until([&] { return registry.Queued("www") == 1; });
        EXPECT_EQ(gate.entered, 1);  // a queued caller has not begun its own
        gate.release();
        a.join();
        b.join();
        EXPECT_TRUE(first);
        EXPECT_TRUE(later);
        EXPECT_EQ(most_inside, 1);
        // For the changed profile both issuances have the same hosts, so there the count of 2, not
        // the host comparison below, proves that a second one ran.
        ASSERT_EQ(seen.size(), c.joins ? 1u : 2u);
        EXPECT_EQ(seen.back(), c.later.Host);
        EXPECT_EQ(admitted, c.joins ? 0 : 1);  // asked before its own, not before joining
        EXPECT_FALSE(registry.Running("www"));
    }
}

}  // namespace
}  // namespace certnook::acme
