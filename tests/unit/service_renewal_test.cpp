/*
 * Runs the renewal pass against an in-memory store and issuer and checks what it does, in which
 * order and what it logs. Recorder supplies the callbacks; each one notes an event, and a
 * successful issuance rewrites the entry, so a later look sees the new certificate. A look first
 * checks and reads the whole list, then the due entries are issued by urgency as far as the CA
 * limits allow. Some tests drive this through RenewalLoop, others step RenewalScheduler by hand
 * with Look, Next and Done. Time stands still unless a test replaces the clock.
 */
#include "service/renewal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "acme/problem_types.h"
#include "base/strings.h"
#include "log/capture.h"
#include "service/ca_limits.h"
#include "service/claimed_issuance.h"

namespace certnook::service {
namespace {

using namespace std::chrono;
using std::chrono::nanoseconds;

const SysNanos kNow = sys_days{2026y / December / 15} + hours(4);
// Going from nanoseconds to seconds needs an explicit cast; nothing is lost here because kNow is a
// whole hour.
const sys_seconds kNowS = time_point_cast<seconds>(kNow);
// Kept in seconds on purpose: 64-bit nanoseconds reach only about 292 years either side of 1970,
// so year 1 would overflow.
const sys_seconds kZeroTime = sys_days{year(1) / January / 1};

TEST(TimeLeft, SaturatesAtTheEndsOfTheRange) {
    // The zero time (year 1) in seconds does not fit nanoseconds: long expired.
    EXPECT_EQ(time_left(kZeroTime, kNow), nanoseconds::min());
    // Subtracting kNow from the smallest value would wrap round to a large positive time left,
    // making an expired certificate look fresh.
    EXPECT_EQ(time_left(SysNanos::min(), kNow), nanoseconds::min());
    // Both operands fit, but their difference is about twice the largest nanosecond count, so the
    // result has to stick at the maximum.
    EXPECT_EQ(time_left(SysNanos::max() - nanoseconds(5), SysNanos::min() + nanoseconds(5)),
              nanoseconds::max());
    // A far end date must read as plenty of time left, not wrap into the past when converted.
    const sys_seconds far_future = sys_days{year(9999) / December / 31};
    EXPECT_EQ(time_left(far_future, kNow), nanoseconds::max());
    // Seconds in range convert exactly.
    EXPECT_EQ(time_left(kNowS + days(14), kNow), days(14));
    EXPECT_EQ(time_left(kNow - nanoseconds(3), kNow), nanoseconds(-3));
}

// A store and issuer in memory that record what the pass did.
struct FakeEntry {
    // The cases below fill this struct by position, so the order of the fields matters:
    // FakeEntry{true, end, 1} is a complete entry whose first issuance fails. The defaults
    // describe a fresh certificate with 60 days left.
    bool complete = true;
    sys_seconds not_after = kNowS + days(60);
    int failures_left = 0;  // issuances that fail before one succeeds
    // The end date a successful issuance gives the entry.
    sys_seconds issued_ends = kNowS + days(90);
};

// The callbacks hold a pointer to this object, so it must outlive the loop or scheduler that uses
// them and must not be moved meanwhile.
struct Recorder {
    std::map<std::string, FakeEntry> entries;
    std::vector<std::string> events;

    RenewalDeps deps() {
        RenewalDeps d;
        d.entry_complete = [this](const config::Domain& dom) {
            events.push_back("check " + dom.Name);
            // Looking up an unknown name inserts a default entry, which is complete and fresh; a
            // mistyped name in a test therefore shows up as nothing due.
            return entries[dom.Name].complete;
        };
        d.validity = [this](const config::Domain& dom) {
            events.push_back("read " + dom.Name);
            store::CertInfoDetails validity;
            // Only the end date is set, so the cases reckon with the full 14-day window rather
            // than a third of some lifetime.
            validity.NotAfter = entries[dom.Name].not_after;
            return validity;
        };
        d.issue = [this](const config::Domain& dom) -> Status {
            events.push_back("issue " + dom.Name);
            FakeEntry& e = entries[dom.Name];
            // A failure leaves the files and the end date as they were, so the next look finds the
            // entry due again.
            if (e.failures_left > 0) {
                --e.failures_left;
                return fail("acme: error: 400 :: urn:ietf:params:acme:error:rejectedIdentifier");
            }
            e.complete = true;
            e.not_after = e.issued_ends;
            return {};
        };
        // Every look sees the same instant, which also means that waits based on time never run
        // out unless a test overrides this.
        d.now = [] { return kNow; };
        return d;
    }
};

std::vector<config::Domain> domains(std::initializer_list<const char*> names) {
    std::vector<config::Domain> out;
    for (const char* n : names) out.push_back(config::Domain{n, "admin@example.com", {{n}}});
    return out;
}

struct PassCase {
    const char* what;
    FakeEntry entry;
    // The expected callbacks, in order.
    std::vector<std::string> events;
    std::vector<std::string> log;  // besides the look's summary line
};

// The log without the look's summary ("Checked N entries ...").
std::vector<std::string> acted_on(const std::vector<std::string>& log) {
    // Only a line that begins with the prefix is dropped; searching backwards from position 0 can
    // match nowhere else.
    std::vector<std::string> out;
    for (const std::string& l : log)
        if (l.rfind("Checked ", 0) != 0) out.push_back(l);
    return out;
}

class RefreshOnce : public ::testing::TestWithParam<PassCase> {};

TEST_P(RefreshOnce, ChecksThenIssuesWhenDue) {
    Recorder rec;
    rec.entries["a"] = GetParam().entry;
    log::LogCapture lines;
    // The checks follow directly, so the call must have finished any issuance by the time it
    // returns.
    RenewalLoop(rec.deps()).RefreshCertOnce(domains({"a"})[0]);
    auto log = lines.messages();
    EXPECT_EQ(rec.events, GetParam().events) << GetParam().what;
    EXPECT_EQ(acted_on(log), GetParam().log) << GetParam().what;
    // The filter would hide a missing or repeated summary, so the total is counted as well.
    EXPECT_EQ(log.size(), GetParam().log.size() + 1) << GetParam().what << ": one summary line";
}

// Expected when an entry has its files but is due; an entry with missing files is issued without
// this line.
const std::string kRenewing = "Apply for a certificate that is about to expire, domain name: a";
const std::string kFailed =
    "Failed to apply certificate, Domain: a: acme: error: 400 :: "
    "urn:ietf:params:acme:error:rejectedIdentifier";

// Missing files skip the read, since there is no certificate to judge, and go straight to
// issuance. With 15.5 days left, 372 hours, an entry is beyond the largest possible lead of 336
// plus 33.6 hours, so it stays fresh whatever its jitter. One second short of 14 days is due even
// with no jitter. A successful issuance adds no line of its own, a failed one adds kFailed.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefreshOnce,
    ::testing::Values(PassCase{"fresh", FakeEntry{}, {"check a", "read a"}, {}},
                      // 14 days and at most 33.6 hours of jitter.
                      PassCase{"15.5 days left",
                               FakeEntry{true, kNowS + days(15) + hours(12)},
                               {"check a", "read a"},
                               {}},
                      PassCase{"1 s short of 14 days",
                               FakeEntry{true, kNowS + days(14) - seconds(1)},
                               {"check a", "read a", "issue a"},
                               {kRenewing}},
                      PassCase{"unreadable description (zero time)",
                               FakeEntry{true, kZeroTime},
                               {"check a", "read a", "issue a"},
                               {kRenewing}},
                      PassCase{"missing files: issued, its description read at the next look",
                               FakeEntry{false, kZeroTime},
                               {"check a", "issue a"},
                               {}},
                      PassCase{"missing files and a failing issuance: logged, nothing more",
                               FakeEntry{false, kZeroTime, 1},
                               {"check a", "issue a"},
                               {kFailed}},
                      PassCase{"renewal fails: logged",
                               FakeEntry{true, kNowS + days(3), 1},
                               {"check a", "read a", "issue a"},
                               {kRenewing, kFailed}}),
    [](const auto& test) { return "Case" + std::to_string(test.index); });

TEST(RefreshPass, AFailedEntryDoesNotStopTheOthersAndIsRetriedNextLook) {
    Recorder rec;
    rec.entries["a"] = FakeEntry{false, kZeroTime, 1};
    rec.entries["b"] = FakeEntry{true, kNowS + days(2)};
    rec.entries["c"] = FakeEntry{};
    auto list = domains({"a", "b", "c"});
    // One loop serves both looks, so whatever it remembers of a's failure is in force at the
    // second.
    RenewalLoop loop(rec.deps());

    {
        log::LogCapture quiet;
        loop.RefreshCert(list);
    }
    // The look first, then the issuances, the entry without a certificate first.
    EXPECT_EQ(rec.events, (std::vector<std::string>{"check a", "check b", "read b", "check c",
                                                    "read c", "issue a", "issue b"}));

    // Without this the second comparison would still contain the events of the first look.
    rec.events.clear();
    {
        log::LogCapture quiet;
        loop.RefreshCert(list);
    }
    // b was renewed to 90 days and is only read again. a is ordered at once, although the clock
    // has not moved, because this kind of failure does not hold it back.
    EXPECT_EQ(rec.events, (std::vector<std::string>{"check a", "check b", "read b", "check c",
                                                    "read c", "issue a"}));
}

TEST(RefreshPass, TheMostUrgentGoesFirstAndTheSummarySaysWhatComesNext) {
    Recorder rec;
    // The list order differs from the order of urgency, so issuing in list order would fail the
    // test.
    rec.entries["late"] = FakeEntry{true, kNowS + days(5)};
    rec.entries["soon"] = FakeEntry{true, kNowS + days(1)};
    rec.entries["none"] = FakeEntry{false, kZeroTime};
    rec.entries["later"] = FakeEntry{true, kNowS + days(9)};
    rec.entries["fresh"] = FakeEntry{true, kNowS + days(80)};
    RenewalLoop loop(rec.deps());
    log::LogCapture lines;
    loop.RefreshCert(domains({"late", "soon", "none", "later", "fresh"}));
    std::vector<std::string> issued;
    for (const std::string& e : rec.events)
        if (e.rfind("issue ", 0) == 0) issued.push_back(e.substr(6));
    // An entry without a certificate comes before any that still has one; the others follow by
    // days left: 1, 5, 9.
    EXPECT_EQ(issued, (std::vector<std::string>{"none", "soon", "late", "later"}));
    // The summary is logged before the issuances, hence the first line. The comparison stops
    // before the date, which depends on the jitter of fresh.
    const std::string summary = lines.messages().at(0);
    EXPECT_TRUE(summary.starts_with("Checked 5 entries for renewal: 4 due; next due: fresh at "))
        << summary;
}

TEST(RefreshPass, OrdersTheLimitsHoldBackWaitQueuedUntilTheyFree) {
    Recorder rec;
    for (const char* n : {"a", "b", "c", "d", "e"})
        rec.entries[n] = FakeEntry{true, kNowS + days(2)};
    SysNanos clock = kNow;
    RenewalDeps deps = rec.deps();
    // Read through a reference, so assigning to clock moves time for the loop too. The clock is
    // declared before the loop and outlives it.
    deps.now = [&clock] { return clock; };
    CaLimitSettings two_per_3h;
    // Five entries are due and two orders fit in three hours, so the expected totals are 2, then
    // 2, then 4.
    two_per_3h.orders_per_account = 2;
    RenewalLoop loop(deps, two_per_3h);
    // Counts over the whole test, not per look, because the events are never cleared here.
    auto issued = [&rec] {
        return std::count_if(rec.events.begin(), rec.events.end(),
                             [](const std::string& e) { return e.starts_with("issue "); });
    };
    const auto list = domains({"a", "b", "c", "d", "e"});

    log::LogCapture lines;
    loop.RefreshCert(list);
    EXPECT_EQ(issued(), 2);
    // Still held an hour later, and the look says until when; free three hours after the
    // first orders.
    clock = kNow + hours(1);
    loop.RefreshCert(list);
    EXPECT_EQ(issued(), 2);
    // The two renewed entries no longer count as due, leaving three, all held. The first orders
    // went out at 04:00, so the limit frees at 07:00.
    EXPECT_TRUE(lines.messages().back().starts_with(
        "Checked 5 entries for renewal: 3 due, 3 waiting for the CA's limits until "
        "2026-12-15T07:00:00Z; next due: "))
        << lines.messages().back();
    // Exactly three hours later the first two orders no longer count. Two more go out and the
    // fifth entry keeps waiting.
    clock = kNow + hours(3);
    loop.RefreshCert(list);
    EXPECT_EQ(issued(), 4);
}

// A worker can finish an entry after the look read it as missing and before the look queues:
// that entry must not be ordered a second time on the stale reading.
TEST(RefreshPass, AnIssuanceThatEndsDuringALookIsNotQueuedAgainOnWhatTheLookRead) {
    Recorder rec;
    rec.entries["a"] = FakeEntry{false, kZeroTime};
    rec.entries["b"] = FakeEntry{true, kNowS + days(60)};
    RenewalDeps deps = rec.deps();
    // The callback needs the scheduler, but the scheduler is built from the callbacks, so the
    // pointer is filled in afterwards, before the first look.
    RenewalScheduler* scheduler = nullptr;
    std::optional<RenewalJob> running;
    deps.entry_complete = [&](const config::Domain& dom) {
        // Taken before the issuance is made to end, so the value returned is what the look read at
        // that moment.
        const bool complete = rec.entries[dom.Name].complete;
        // b is read after a: a's issuance, taken at the look before, ends in between.
        if (dom.Name == "b" && running) {
            rec.entries["a"] = FakeEntry{true, kNowS + days(90)};
            // Done runs here from inside Look, so Look must allow its callbacks to call back into
            // the scheduler.
            scheduler->Done(*running, Status{});
            // Ends the job only once; the later look must not report it again.
            running.reset();
        }
        return complete;
    };
    RenewalScheduler s(deps);
    scheduler = &s;
    const auto list = domains({"a", "b"});
    (void)s.Look(list);
    // Takes the job without finishing it, so a is still being issued when the second look begins.
    running = s.Next();
    ASSERT_TRUE(running && running->domain.Name == "a");
    const LookSummary during = s.Look(list);
    // The summary counts what was read, while the queue respects that the issuance has ended
    // since; the two may differ.
    EXPECT_EQ(during.due, 1u);  // a, as read
    EXPECT_EQ(s.queued(), 0u);
    EXPECT_FALSE(s.Next().has_value());
    // The next look reads it afresh.
    (void)s.Look(list);
    EXPECT_EQ(s.queued(), 0u);
}

// The CA counts a failed validation against the names (5 an hour); a failure that never
// reached a validation must not hold the entry back as one.
TEST(RefreshPass, OnlyValidationsTheCaRefusedCountAsFailedAuthorizations) {
    struct Case {
        const char* what;
        const char* kind;
        // A count of 8 means the failure never held the entry back; 5 means the hourly limit
        // stopped the sixth order.
        int orders;  // of 8 looks
    };
    const Case cases[] = {
        {"an authorization gone invalid", acme::kAuthorizationInvalid, 5},
        {"a validation problem", "urn:ietf:params:acme:error:incorrectResponse", 5},
        {"the DNS provider's API refused", "", 8},
        {"another instance holds the entry", kHeldElsewhere, 8},
        {"the CA's rate limit", acme::kRateLimited, 8},
        {"an order the CA refused", "urn:ietf:params:acme:error:rejectedIdentifier", 8},
    };
    for (const Case& c : cases) {
        Recorder rec;
        rec.entries["a"] = FakeEntry{false, kZeroTime};
        // A new scheduler for each case, so failures counted in one cannot use up the limit of the
        // next.
        RenewalScheduler scheduler(rec.deps());
        int orders = 0;
        for (int look = 0; look < 8; ++look) {
            (void)scheduler.Look(domains({"a"}));
            auto job = scheduler.Next();
            // A held entry yields no job. As the clock stands still, the hour never passes and it
            // stays held for the remaining looks.
            if (!job) continue;
            ++orders;
            // The message is the same in each case, so only the kind can decide whether the
            // failure counts.
            scheduler.Done(*job, std::unexpected(Error{"it failed", c.kind}));
        }
        EXPECT_EQ(orders, c.orders) << c.what;
    }
}

TEST(RefreshPass, NoListOrAnEmptyListDoesNothingSilently) {
    Recorder rec;
    ::testing::internal::CaptureStderr();
    // Built after the capture starts, so anything its constructor printed would fail the test too.
    RenewalLoop loop(rec.deps());
    loop.RefreshCert(std::nullopt);
    loop.RefreshCert(std::vector<config::Domain>{});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Neither call may touch the store or the issuer, and not even the usual summary line is
    // expected.
    EXPECT_TRUE(rec.events.empty());
}

}  // namespace
}  // namespace certnook::service
