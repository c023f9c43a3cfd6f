/*
 * Checks the arithmetic that decides when a certificate is renewed and when the CA is asked again
 * for its suggested window. The current time and the random draw are passed in as arguments, so
 * fixed instants give results exact to the second. Two rules yield a DueTime: the lifetime rule,
 * from the validity dates plus a jitter hashed from name and end, and the CA rule, from a time
 * drawn inside the CA's window. The helpers below build validity periods relative to one fixed
 * instant, and the tests probe both sides of each boundary.
 */
#include "service/renewal_due.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "x509/cert_time.h"

namespace certnook::service {
namespace {

using namespace std::chrono;

const sys_seconds kNow{sys_days{2026y / December / 15} + hours(4)};
// Seconds widen to nanoseconds without loss, so this is the same instant as kNow in the finer
// unit.
const SysNanos kNowNs = kNow;
// SHA-256 of "www\n1802491200" (the entry's name and its certificate's end): 0.42225... of
// 120,960 s.
constexpr seconds::rep kPinnedWwwJitter = 51076;

store::CertInfoDetails validity(sys_seconds not_before, sys_seconds not_after) {
    store::CertInfoDetails v;
    v.NotBefore = not_before;
    v.NotAfter = not_after;
    return v;
}

// A certificate issued `age` ago that lives `life` in all.
store::CertInfoDetails issued(seconds life, seconds age = days(1)) {
    // The time left is life minus age: issued(days(90), days(77)) ends 13 days from kNow.
    return validity(kNow - age, kNow - age + life);
}

struct RuleCase {
    const char* what;
    store::CertInfoDetails validity;
    // The expected window before jitter is added.
    seconds window;
};

class LifetimeRule : public ::testing::TestWithParam<RuleCase> {};

// Due strictly inside the window moved earlier by the entry's jitter, not a second before.
TEST_P(LifetimeRule, WindowAndItsBoundary) {
    const RuleCase& c = GetParam();
    EXPECT_EQ(renewal_window(c.validity), c.window) << c.what;
    // The jitter widens the window, so it can only bring a renewal forward. For the 90-day case
    // the lead is 14 days plus less than 33.6 hours.
    const seconds lead = c.window + renewal_jitter("www", c.validity.NotAfter, c.window);
    const sys_seconds edge = c.validity.NotAfter - lead;
    DueTime at_edge = lifetime_due("www", c.validity, edge);
    EXPECT_FALSE(at_edge.due) << c.what;
    EXPECT_EQ(at_edge.at, edge) << c.what;
    EXPECT_EQ(at_edge.reason, DueReason::kLifetime);
    // One nanosecond past the edge is enough, so the comparison must not round the current time
    // down to whole seconds.
    EXPECT_TRUE(lifetime_due("www", c.validity, SysNanos(edge) + nanoseconds(1)).due) << c.what;
}

// The window is a third of the lifetime, capped at 14 days: 30 days give 10, while 45 days would
// give 15 and are cut to 14. 160 hours are turned into seconds before dividing, giving 192,000 s,
// because hours would truncate to 53. A lifetime that is unknown, zero or negative falls back to
// 14 days. Tests are named by index because the descriptions contain characters that gtest names
// do not allow.
INSTANTIATE_TEST_SUITE_P(
    Lifetimes, LifetimeRule,
    ::testing::Values(
        RuleCase{"90 days", issued(days(90)), days(14)},
        RuleCase{"45 days: a third is still more than 14 days", issued(days(45)), days(14)},
        RuleCase{"30 days", issued(days(30)), days(10)},
        RuleCase{"6 days", issued(days(6)), days(2)},
        RuleCase{"160 hours", issued(hours(160)), seconds(hours(160)) / 3},
        RuleCase{"no notBefore", validity(x509::kZeroTime, kNow + days(5)), days(14)},
        RuleCase{"notBefore after notAfter", validity(kNow + days(6), kNow + days(5)), days(14)},
        RuleCase{"notBefore equal to notAfter", validity(kNow, kNow), days(14)}),
    [](const auto& test) { return "Case" + std::to_string(test.index); });

TEST(LifetimeRule, AnUnreadableDescriptionIsDueAtOnce) {
    EXPECT_TRUE(lifetime_due("www", store::CertInfoDetails{}, kNowNs).due);
    // A usable NotBefore does not help: without an end date the certificate counts as due.
    EXPECT_TRUE(lifetime_due("www", validity(kNow - days(1), x509::kZeroTime), kNowNs).due);
}

TEST(LifetimeRule, ACertificateInsideItsWindowIsDueWhateverItsJitter) {
    // The first certificate has 13 days left of a 14-day window, the second is one second short of
    // its 2 days. Jitter is never negative, so no name may delay either of them.
    for (const char* name : {"a", "b", "c", "www", "mail", "api"}) {
        EXPECT_TRUE(lifetime_due(name, issued(days(90), days(77)), kNowNs).due) << name;
        EXPECT_TRUE(lifetime_due(name, issued(days(6), days(4) + seconds(1)), kNowNs).due) << name;
    }
}

TEST(RenewalJitter, StaysBelowATenthOfTheWindowAndSpreadsOverIt) {
    for (seconds window : {seconds(days(14)), seconds(days(2))}) {
        const seconds bound = window / 10;  // 33.6 hours, 4.8 hours
        // The extremes start at the opposite ends, so the first draw replaces them.
        seconds lowest = bound, highest{0};
        std::set<seconds::rep> distinct;
        for (int i = 0; i < 500; ++i) {
            seconds j = renewal_jitter("entry-" + std::to_string(i), kNow, window);
            ASSERT_GE(j, seconds(0));
            ASSERT_LT(j, bound);
            lowest = std::min(lowest, j);
            highest = std::max(highest, j);
            distinct.insert(j.count());
        }
        // Some draw must land in the lowest twentieth of the range and some in the highest, 6,048
        // s each for the 14-day window. The names and the end are fixed, so the outcome does not
        // vary between runs.
        EXPECT_LT(lowest, bound / 20);
        EXPECT_GT(highest, bound - bound / 20);
        // A few collisions are expected: 500 draws over the 17,280 s of the 2-day window should
        // repeat about seven times.
        EXPECT_GT(distinct.size(), 480u);
    }
}

TEST(RenewalJitter, IsStableForAnEntryAndItsCertificateOnly) {
    const sys_seconds end = kNow + days(60);
    const seconds window = days(14);
    const seconds www = renewal_jitter("www", end, window);
    // The same on every run and build: pinned, so a change of hash shows here first.
    EXPECT_EQ(www, renewal_jitter("www", end, window));
    EXPECT_EQ(www.count(), kPinnedWwwJitter);
    // Both inputs count: another name, or an end just one second later, moves the jitter. A
    // renewed certificate with a new end therefore gets a new one.
    EXPECT_NE(www, renewal_jitter("mail", end, window));
    EXPECT_NE(www, renewal_jitter("www", end + seconds(1), window));
}

TEST(CaWindow, FollowsTheDrawnTimeUpToTheLastMoment) {
    const auto cert = issued(days(90), days(30));  // 60 days left
    DueTime past = ca_window_due(cert, kNow - hours(1), kNowNs);
    EXPECT_TRUE(past.due);
    EXPECT_EQ(past.reason, DueReason::kCaWindow);
    // The drawn second itself already counts as due, unlike the edge of the lifetime rule.
    EXPECT_TRUE(ca_window_due(cert, kNow, kNowNs).due);
    DueTime future = ca_window_due(cert, kNow + seconds(1), kNowNs);
    EXPECT_FALSE(future.due);
    EXPECT_EQ(future.at, kNow + seconds(1));
    // Far earlier than the lifetime rule: followed all the same.
    EXPECT_FALSE(lifetime_due("www", cert, kNowNs).due);

    // A drawn time later than 2 days before the end waits only until then.
    DueTime late = ca_window_due(cert, cert.NotAfter, kNowNs);
    EXPECT_FALSE(late.due);
    EXPECT_EQ(late.at, cert.NotAfter - days(2));
    EXPECT_EQ(late.reason, DueReason::kLastMoment);
    // Once the last moment has passed, the drawn time no longer matters, although it still lies
    // almost 2 days ahead.
    DueTime guard = ca_window_due(cert, cert.NotAfter, cert.NotAfter - days(2) + seconds(1));
    EXPECT_TRUE(guard.due);
    EXPECT_EQ(guard.reason, DueReason::kLastMoment);
    // A 6-day certificate waits until a sixth of its life is left, one day.
    const auto short_lived = issued(days(6), days(4));
    // This certificate has 2 days left, so the 2-day guard of the longer one would already be
    // reached; the guard has to shrink with the lifetime.
    EXPECT_FALSE(ca_window_due(short_lived, short_lived.NotAfter, kNowNs).due);
    EXPECT_TRUE(ca_window_due(short_lived, short_lived.NotAfter,
                              short_lived.NotAfter - days(1) + seconds(1))
                    .due);
}

TEST(DrawRenewalTime, UniformInTheWindowOrAtOnceWhenItHasBegun) {
    // The window is 2 days long, so a draw of 0.5 lands one day after its start, at kNow plus 4
    // days.
    const sys_seconds start = kNow + days(3), end = kNow + days(5);
    EXPECT_EQ(draw_renewal_time(start, end, kNow, 0.0), start);
    EXPECT_EQ(draw_renewal_time(start, end, kNow, 0.5), kNow + days(4));
    EXPECT_LT(draw_renewal_time(start, end, kNow, 0.99999999999), end);
    // The end is exclusive even for a draw of 1.0, which is pulled back to the last second inside.
    EXPECT_EQ(draw_renewal_time(start, end, kNow, 1.0), end - seconds(1));
    // Once the window has begun the draw is ignored and the current time is returned, as it is
    // when the window is already over.
    EXPECT_EQ(draw_renewal_time(start, end, start + hours(1), 0.5), start + hours(1));
    EXPECT_EQ(draw_renewal_time(kNow - days(2), kNow - days(1), kNow, 0.5), kNow);
}

TEST(AskAgain, RetryAfterIsClampedAndDailyAtTheLeast) {
    struct Case {
        // No value means 6 hours; any given value is clamped to between one minute and 24 hours,
        // so zero and negative waits become a minute.
        std::optional<seconds> retry_after;
        seconds wait;
    } cases[] = {{std::nullopt, hours(6)}, {seconds(0), minutes(1)}, {seconds(59), minutes(1)},
                 {minutes(1), minutes(1)}, {hours(2), hours(2)},     {hours(24), hours(24)},
                 {days(30), hours(24)},    {seconds(-5), minutes(1)}};
    for (const auto& c : cases)
        EXPECT_EQ(ask_again_after(c.retry_after), c.wait)
            << (c.retry_after ? c.retry_after->count() : -1);
    // Indexed by the number of failures: 0 and 1 both wait an hour, then the wait doubles until 32
    // hours would exceed the 24-hour cap.
    const seconds backoff[] = {hours(1), hours(1),  hours(2),  hours(4),
                               hours(8), hours(16), hours(24), hours(24)};
    for (int failures = 0; failures < 8; ++failures)
        EXPECT_EQ(failed_ask_backoff(failures), backoff[failures]) << failures;
    // Doubling 1000 times would overflow, so the cap must hold for large counts as well.
    EXPECT_EQ(failed_ask_backoff(1000), hours(24));
}

}  // namespace
}  // namespace certnook::service
