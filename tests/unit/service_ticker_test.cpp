#include "service/ticker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "support/scoped_env.h"

namespace certnook::service {
namespace {

using std::chrono::minutes;

// Minutes after the ticker's start at which passes begin, given how long each pass runs.
std::vector<minutes::rep> pass_starts(const std::vector<minutes::rep>& pass_lengths) {
    const SteadyTime start{};
    TickSchedule schedule(start, minutes(60));
    std::vector<minutes::rep> starts;
    SteadyTime now = start;
    for (minutes::rep length : pass_lengths) {
        if (now < schedule.next()) now = schedule.next();  // wait for the tick
        schedule.take(now);
        starts.push_back(std::chrono::duration_cast<minutes>(now - start).count());
        now += minutes(length);
    }
    return starts;
}

struct GridCase {
    const char* what;
    std::vector<minutes::rep> pass_lengths;
    std::vector<minutes::rep> expected_starts;
};

class TickGrid : public ::testing::TestWithParam<GridCase> {};

TEST_P(TickGrid, PassesFollowTheGrid) {
    EXPECT_EQ(pass_starts(GetParam().pass_lengths), GetParam().expected_starts) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TickGrid,
    ::testing::Values(
        GridCase{"short passes: first one period after start, then on the grid",
                 {1, 1, 1},
                 {60, 120, 180}},
        // 11:00 pass lasting 90 min: the 12:00 tick waits, the next pass starts at 12:30,
        // the one after on the 13:00 tick.
        GridCase{"one long pass", {90, 1, 1}, {60, 150, 180}},
        // 12:30 pass still running at 13:00: taken as soon as it ends.
        GridCase{"long passes back to back", {90, 40, 1}, {60, 150, 190}},
        // A pass of 150 min: ticks at 120 and 180 fall inside it; one waits, one is lost.
        GridCase{"ticks beyond one are dropped", {150, 1, 1}, {60, 210, 240}},
        GridCase{"a pass ending exactly on a tick", {60, 1}, {60, 120}}),
    [](const auto& test) { return "Case" + std::to_string(test.index); });

struct IntervalCase {
    const char* value;  // nullptr: unset
    long long seconds;  // 0: an error
};

class RenewInterval : public ::testing::TestWithParam<IntervalCase> {
  protected:
    testing_support::ScopedEnv env_;
};

TEST_P(RenewInterval, ReadsWholeSeconds) {
    const auto& c = GetParam();
    if (c.value)
        env_.set("CERTNOOK_RENEW_INTERVAL", c.value);
    else
        env_.unset("CERTNOOK_RENEW_INTERVAL");
    auto period = renew_interval_from_env();
    if (c.seconds == 0) {
        ASSERT_FALSE(period) << c.value;
        EXPECT_EQ(period.error().message.rfind("Invalid CERTNOOK_RENEW_INTERVAL: ", 0), 0u);
    } else {
        ASSERT_TRUE(period) << period.error().message;
        EXPECT_EQ(*period, std::chrono::seconds(c.seconds));
    }
}

INSTANTIATE_TEST_SUITE_P(Values, RenewInterval,
                         ::testing::Values(IntervalCase{nullptr, 3600}, IntervalCase{"2", 2},
                                           IntervalCase{"86400", 86400}, IntervalCase{"0", 0},
                                           IntervalCase{"-5", 0}, IntervalCase{"1.5", 0},
                                           IntervalCase{"2s", 0}, IntervalCase{" 2", 0},
                                           IntervalCase{"99999999999999999999", 0}));

}  // namespace
}  // namespace certnook::service

namespace certnook::service {
namespace {

// A reload wakes the loop at once, from another thread, and leaves the grid where it was.
TEST(TickerWake, WaitReturnsAtOnceAndTheGridStays) {
    const auto start = std::chrono::steady_clock::now();
    Ticker ticker(std::chrono::hours(1), start);
    std::thread waker([&] { ticker.Wake(); });
    ticker.Wait();
    waker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
    EXPECT_EQ(ticker.next_tick(), start + std::chrono::hours(1));
    // A wake before the wait is not lost either.
    ticker.Wake();
    ticker.Wait();
    EXPECT_EQ(ticker.next_tick(), start + std::chrono::hours(1));
}

}  // namespace
}  // namespace certnook::service
