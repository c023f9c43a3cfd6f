#include "base/go_on.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace certnook {
namespace {

using namespace std::chrono_literals;

GoOnCheck stopped_when(const std::atomic<bool>& flag, const char* why) {
    return [&flag, why]() -> Status {
        if (flag) return fail(why);
        return {};
    };
}

TEST(GoOn, ChecksHoldWhileInScopeAndTheFirstFailureIsSaid) {
    std::atomic<bool> claim_lost{false}, interrupted{false};
    EXPECT_TRUE(may_go_on());
    {
        GoOnScope claim(stopped_when(claim_lost, "claim lost"));
        GoOnScope signal(stopped_when(interrupted, "interrupted"));
        EXPECT_TRUE(may_go_on());
        interrupted = true;
        ASSERT_FALSE(may_go_on());
        EXPECT_EQ(may_go_on().error().message, "interrupted");
        claim_lost = true;
        EXPECT_EQ(may_go_on().error().message, "claim lost");
    }
    // Out of scope, nothing stops this thread any more.
    EXPECT_TRUE(may_go_on());
    EXPECT_EQ(current_go_on(), nullptr);
}

// The propagation wait polls on threads of its own: they heed the caller's checks, and a
// long pause ends as soon as a check fails elsewhere.
TEST(GoOn, AHelperThreadHeedsTheCallersChecksAndItsPauseEndsEarly) {
    std::atomic<bool> interrupted{false};
    GoOnScope signal(stopped_when(interrupted, "stopped by SIGINT"));
    auto waiting = std::async(std::launch::async, [go_on = current_go_on()] {
        GoOnScope scope(go_on);
        return pause_unless_stopped(std::chrono::minutes(10));
    });
    // Still pausing: nothing has failed yet.
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    interrupted = true;
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    Status s = waiting.get();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "stopped by SIGINT");
    EXPECT_TRUE(pause_unless_stopped(0ms).error().message == "stopped by SIGINT");
}

}  // namespace
}  // namespace certnook
