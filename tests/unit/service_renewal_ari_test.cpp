// The renewal loop following the CA's renewal information, with its record in a real store
// folder and a clock the tests move.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "log/capture.h"
#include "service/renewal.h"
#include "service/store_renewal.h"
#include "store/cert_store.h"
#include "store/folder_store.h"
#include "store/renewal_record.h"
#include "support/scratch_dir.h"

namespace certnook::service {
namespace {

// The fake issuer leaves the certificate as it was, so every renewal here is one more of the
// same set of names: the CA's limits are not what these cases are about.
const CaLimitSettings kNoLimits{1 << 20, std::chrono::hours(3), 1 << 20, std::chrono::days(7),
                                1 << 20, std::chrono::days(7),  1 << 20, std::chrono::hours(1)};

using namespace std::chrono;

// 04:00 UTC, which is why the times in the expected log lines end in 04:00:00Z or a multiple of
// hours from it.
const sys_seconds kNow{sys_days{2026y / December / 15} + hours(4)};
const config::Domain kEntry{"a", "admin@example.com", {{"a.example"}}};

// A certificate issued `age` ago that lives `life` in all.
store::CertInfoDetails issued(seconds life, seconds age) {
    // For example, a life of 90 days and an age of 30 give a certificate that ends 60 days after
    // kNow.
    store::CertInfoDetails v;
    v.NotBefore = kNow - age;
    v.NotAfter = v.NotBefore + life;
    return v;
}

// The certificate id is the same for each window made here, so a changed window counts as the CA
// moving it and not as a new certificate.
AriWindow window(sys_seconds start, sys_seconds end, std::string url = {},
                 std::optional<seconds> retry_after = std::nullopt) {
    return AriWindow{"aki.serial-1", start, end, std::move(url), retry_after};
}

// Counts lines, not occurrences: a line that holds the part twice adds one.
size_t count_containing(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
        return l.find(part) != std::string::npos;
    }));
}

// These two lines tell which decision led to a renewal, the CA's window or the lifetime rule; the
// issue count alone could not.
const std::string kCaTimeLine = "Renew at the time the CA suggested, domain name: a";
const std::string kRuleLine = "Apply for a certificate that is about to expire, domain name: a";
const std::string kAskFailed = "Failed to get renewal information, Domain: a: ";

// Runs RenewalLoop against a fake CA and a fake issuer, with the renewal record in the scratch
// folder. Tests set clock, cert, answer, failure and fraction, make the loop look, and then read
// the counters, the log lines and the record. The fake issuer does not change cert, so a due entry
// is due again at the next look.
class CaWindowRenewal : public testing_support::ScratchDir {
  protected:
    void SetUp() override {
        ScratchDir::SetUp();
        // The entry's folder must exist, as the record is written into it and the fake issuer
        // creates nothing.
        std::filesystem::create_directories(path("cert/a"));
        store_ = std::make_unique<store::FolderStore>(path("cert"));
    }

    RenewalDeps deps() {
        // Starts from the dependencies of the real store, so the record goes through its files,
        // and then replaces those a test has to control.
        RenewalDeps d = StoreRenewalDeps(*store_, [this](const config::Domain&) -> Status {
            ++issues;
            return {};
        });
        // The folder holds no certificate files, so the loop is told that the entry is complete;
        // otherwise a missing certificate could decide the outcome.
        d.entry_complete = [](const config::Domain&) { return true; };
        d.validity = [this](const config::Domain&) { return cert; };
        // Counts the ask before it can fail, so asks includes failed ones. failure takes
        // precedence over answer, and an empty answer means that the CA offers no window.
        d.renewal_info = [this](const config::Domain&) -> Result<std::optional<AriWindow>> {
            ++asks;
            if (failure) return std::unexpected(Error{*failure, {}, failure_retry_at});
            return answer;
        };
        d.now = [this] { return SysNanos(clock); };
        // Replaces the random draw: the renewal falls at start + fraction * (end - start), so 0.25
        // in a two-day window is 12 hours after its start.
        d.random_fraction = [this] { return fraction; };
        return d;
    }

    // One look at the entry; its log lines.
    std::vector<std::string> pass(RenewalLoop& loop) {
        // A new capture for each look, so the returned lines belong to this look alone.
        log::LogCapture lines;
        loop.RefreshCertOnce(kEntry);
        return lines.messages();
    }
    std::vector<std::string> pass_at(RenewalLoop& loop, sys_seconds when) {
        // The clock stays there afterwards; a later pass without a time looks at that same moment.
        clock = when;
        return pass(loop);
    }

    store::RenewalRecord kept() const {
        // Two layers: the read may fail, or succeed and find no record. Either one marks the test
        // as failed, and an empty record is returned so that the comparisons after it can still
        // run.
        auto record = store::ReadRenewalRecord(path("cert/a"));
        EXPECT_TRUE(record && *record) << (record ? "no record" : record.error().message);
        return record && *record ? **record : store::RenewalRecord{};
    }

    std::unique_ptr<store::CertStore> store_;
    sys_seconds clock = kNow;
    store::CertInfoDetails cert = issued(days(90), days(30));  // 60 days left
    // Empty by default: the CA is asked but suggests nothing.
    std::optional<AriWindow> answer;
    std::optional<std::string> failure;
    std::optional<system_clock::time_point> failure_retry_at;  // the failing CA's Retry-After
    double fraction = 0.25;
    int asks = 0;
    int issues = 0;
};

// Covers a window that is wholly past and one that is open. In both the renewal time is kNow
// itself and no time is drawn.
TEST_F(CaWindowRenewal, AWindowThatHasBegunRenewsAtOnce) {
    for (AriWindow begun :
         {window(kNow - days(2), kNow - days(1)), window(kNow - hours(1), kNow + days(1))}) {
        // The record of the first window would still be fresh, so without this the second loop
        // would not ask and would not see the second window.
        std::filesystem::remove(path("cert/a/renewal.json"));
        issues = 0;
        answer = begun;
        RenewalLoop loop(deps(), kNoLimits);
        auto lines = pass(loop);
        EXPECT_EQ(issues, 1);
        EXPECT_EQ(count_containing(lines, kCaTimeLine), 1u);
        EXPECT_EQ(kept().renew_at, kNow);
    }
}

// Follows one window from the draw to the renewal, with looks one second before the drawn time and
// exactly on it.
TEST_F(CaWindowRenewal, AWindowAheadWaitsForItsDrawnTimeKeptInTheEntryFolder) {
    answer = window(kNow + days(5), kNow + days(7), "https://ca.test/why");
    RenewalLoop loop(deps(), kNoLimits);
    auto lines = pass(loop);
    EXPECT_EQ(issues, 0);
    const sys_seconds drawn = kNow + days(5) + hours(12);  // a quarter into two days
    EXPECT_EQ(count_containing(lines,
                               "The CA suggests renewing a between 2026-12-20T04:00:00Z "
                               "and 2026-12-22T04:00:00Z: renewing at "
                               "2026-12-20T16:00:00Z"),
              1u);
    // Without a Retry-After the next ask is due after 6 hours, which is the time before the link
    // in this record.
    EXPECT_EQ(kept(),
              (store::RenewalRecord{"aki.serial-1", cert.NotAfter, kNow + days(5), kNow + days(7),
                                    drawn, kNow + hours(6), "https://ca.test/why"}));
    pass_at(loop, drawn - seconds(1));
    EXPECT_EQ(issues, 0);
    EXPECT_EQ(asks, 2);  // the 6 hours had passed; the same window keeps the drawn time
    EXPECT_EQ(count_containing(pass_at(loop, drawn), kCaTimeLine), 1u);
    EXPECT_EQ(issues, 1);
}

TEST_F(CaWindowRenewal, ARestartKeepsTheDrawnTimeUntilTheWindowOrCertificateChanges) {
    // No link and no Retry-After, so the answer counts as fresh for 6 hours.
    answer = window(kNow + days(5), kNow + days(7));
    {
        // Destroyed at the end of the block, so the loop made below can know the draw only from
        // the file.
        RenewalLoop before_restart(deps(), kNoLimits);
        pass(before_restart);
    }
    const sys_seconds first_draw = kept().renew_at;
    // Makes a second draw visible: the same window would now give day 6.5 in place of day 5.5.
    fraction = 0.75;
    RenewalLoop loop(deps(), kNoLimits);
    pass_at(loop, kNow + hours(1));
    EXPECT_EQ(asks, 1);  // the kept answer is still fresh
    // The 6 hours are over, so the CA is asked, and the next ask moves to hour 13. The window is
    // unchanged and the first draw stays.
    pass_at(loop, kNow + hours(7));
    EXPECT_EQ(asks, 2);
    EXPECT_EQ(kept().renew_at, first_draw);
    EXPECT_EQ(kept().ask_again_at, kNow + hours(13));

    answer->end += days(2);  // the CA moved the window: drawn again
    // Hour 14 is past the next ask at hour 13. The window now runs from day 5 to day 9, and 0.75
    // of four days is three, hence day 8.
    pass_at(loop, kNow + hours(14));
    EXPECT_EQ(kept().renew_at, kNow + days(8));  // three quarters into four days

    cert = issued(days(90), days(0));  // renewed elsewhere: asked at once, drawn again
    answer = AriWindow{"aki.serial-2", kNow + days(60), kNow + days(62), {}, std::nullopt};
    // The next ask would be due at hour 20; the certificate's new end is what makes the kept
    // answer invalid at once. The new draw is day 60 plus 0.75 of two days, which is day 61 and 12
    // hours.
    pass_at(loop, kNow + hours(15));
    EXPECT_EQ(asks, 4);
    EXPECT_EQ(kept().cert_id, "aki.serial-2");
    EXPECT_EQ(kept().cert_not_after, cert.NotAfter);
    EXPECT_EQ(kept().renew_at, kNow + days(61) + hours(12));
    EXPECT_EQ(issues, 0);
}

// A Retry-After is followed between one minute and 24 hours: 10 seconds become a minute and three
// days become one. Without it the wait is 6 hours.
TEST_F(CaWindowRenewal, AsksAgainWhenTheCaSaysAndDailyAtTheLeast) {
    struct Case {
        std::optional<seconds> retry_after;
        seconds wait;
    } cases[] = {{std::nullopt, hours(6)},
                 {seconds(10), minutes(1)},
                 {hours(2), hours(2)},
                 {days(3), hours(24)}};
    for (const auto& c : cases) {
        // A record left by the case before would still answer for the CA, and the first look would
        // not ask.
        std::filesystem::remove(path("cert/a/renewal.json"));
        asks = 0;
        answer = window(kNow + days(20), kNow + days(21), {}, c.retry_after);
        RenewalLoop loop(deps(), kNoLimits);
        pass_at(loop, kNow);
        pass_at(loop, kNow + c.wait - seconds(1));
        EXPECT_EQ(asks, 1) << c.wait.count();
        // The second look, one second later, shows that the wait starts over after the ask, even
        // for the shortest one.
        pass_at(loop, kNow + c.wait);
        pass_at(loop, kNow + c.wait + seconds(1));
        EXPECT_EQ(asks, 2) << c.wait.count();
    }
    EXPECT_EQ(issues, 0);
}

// While asks fail the lifetime rule decides, the waits between asks grow, and the error is logged
// once for the whole run of failures.
TEST_F(CaWindowRenewal, AFailingAskFallsBackToTheRuleLoggedOnceAndBacksOff) {
    cert = issued(days(90), days(80));  // 10 days left: the lifetime rule renews
    failure = "GET https://127.0.0.1:14000/renewal-info/x: connection refused";
    RenewalLoop loop(deps(), kNoLimits);
    std::vector<std::string> log = pass(loop);
    EXPECT_EQ(issues, 1);
    EXPECT_EQ(count_containing(log, kRuleLine), 1u);
    // Asked again after 1 hour, then 2 more; logged only the first time.
    struct Step {
        seconds at;
        int asks;
    } steps[] = {{minutes(59), 1}, {hours(1), 2}, {hours(2), 2}, {hours(3), 3}, {hours(6), 3}};
    // The asks fall at hours 0, 1 and 3. At hour 6, three hours after the last, there is none; the
    // next comes at hour 7, after a wait of four. Lines of all steps are gathered so that the
    // error can be counted over the whole run.
    for (const auto& step : steps) {
        auto lines = pass_at(loop, kNow + step.at);
        log.insert(log.end(), lines.begin(), lines.end());
        EXPECT_EQ(asks, step.asks) << step.at.count();
    }
    EXPECT_EQ(count_containing(log, kAskFailed + *failure), 1u);
    // A failed ask leaves no record behind.
    EXPECT_EQ(std::filesystem::exists(path("cert/a/renewal.json")), false);

    // Working again: the CA's later time is followed, although the rule would renew now.
    failure.reset();
    answer = window(kNow + days(5), kNow + days(6));
    // The rule renewed during the steps above as well, so the count starts again before the window
    // takes over.
    issues = 0;
    pass_at(loop, kNow + hours(7));
    EXPECT_EQ(asks, 4);
    EXPECT_EQ(issues, 0);
    // A new failure after a success is logged again.
    failure = "renewal information: 503";
    // Six hours after the successful ask at hour 7, so this look asks again and fails.
    auto again = pass_at(loop, kNow + hours(13));
    EXPECT_EQ(count_containing(again, kAskFailed + *failure), 1u);
    // The window of the last good answer, still days ahead, no longer holds the renewal back; with
    // 10 days left the rule renews.
    EXPECT_EQ(issues, 1);  // the rule decides again
}

// A time named by the failing CA replaces the usual first wait of one hour, held between one
// minute and 24 hours. None of the four cases expects an hour, so the usual wait cannot pass for
// the right one.
TEST_F(CaWindowRenewal, AFailingCaThatSaysWhenToComeBackIsAskedThenWithinBounds) {
    failure = "GET https://ca.test/renewal-info/x: 503 :: rateLimited";
    struct Case {
        seconds retry_after;  // from the failed ask
        seconds wait;         // until the next ask
    } cases[] = {{minutes(10), minutes(10)},
                 {seconds(5), minutes(1)},
                 {-hours(1), minutes(1)},  // a time already past
                 {days(3), hours(24)}};
    for (const auto& c : cases) {
        asks = 0;
        failure_retry_at = kNow + c.retry_after;
        // A new loop forgets the failures of the case before; no record has to be removed, since
        // failed asks write none.
        RenewalLoop loop(deps(), kNoLimits);
        pass_at(loop, kNow);
        pass_at(loop, kNow + c.wait - seconds(1));
        EXPECT_EQ(asks, 1) << c.retry_after.count();
        pass_at(loop, kNow + c.wait);
        EXPECT_EQ(asks, 2) << c.retry_after.count();
    }
}

TEST_F(CaWindowRenewal, ALookAsksWithinItsBudgetMostOverdueFirstAndTheNextGoesOn) {
    // Five entries whose asks take a minute each, against a budget of three minutes.
    const std::vector<std::string> names = {"v", "w", "x", "y", "z"};
    std::map<std::string, store::CertInfoDetails> certs;
    for (size_t i = 0; i < names.size(); ++i) {
        std::filesystem::create_directories(path("cert/" + names[i]));
        // The age grows by 10 days per entry, so v has 80 days left and z has 40. All are far from
        // the rule's time, which keeps renewals out of this test.
        certs[names[i]] = issued(days(90), days(10) + days(10 * i));  // v ends last, z first
    }
    std::vector<std::string> asked;
    RenewalDeps d = deps();
    d.validity = [&](const config::Domain& domain) { return certs.at(domain.Name); };
    d.renewal_info = [&](const config::Domain& domain) -> Result<std::optional<AriWindow>> {
        asked.push_back(domain.Name);
        // Moving the clock here makes an ask cost a minute, as the budget is measured with the
        // same clock.
        clock += minutes(1);
        // Later than the end of any of these certificates, so no window opens during the test.
        return window(kNow + days(100), kNow + days(101));
    };
    d.ca_ask_budget = minutes(3);
    std::vector<config::Domain> entries;
    for (const auto& name : names) entries.push_back({name, "", {{name + ".example"}}});

    RenewalLoop loop(d, kNoLimits);
    log::LogCapture first;
    loop.RefreshCert(entries);
    EXPECT_EQ(asked, (std::vector<std::string>{"z", "y", "x"}));  // the earliest end first
    EXPECT_EQ(count_containing(first.messages(),
                               "; 2 certificates to ask the CA about at the next look"),
              1u);
    log::LogCapture second;
    // z, y and x have answers that stay fresh for hours, so this look's budget goes to the two
    // left over: w with 70 days left, then v with 80.
    loop.RefreshCert(entries);
    EXPECT_EQ(asked, (std::vector<std::string>{"z", "y", "x", "w", "v"}));
    EXPECT_EQ(count_containing(second.messages(), "to ask the CA about"), 0u);
    EXPECT_EQ(issues, 0);
}

// The explanation is logged when a window comes well before the rule's time, and again only when
// the window changes. That it was logged survives a restart.
TEST_F(CaWindowRenewal, AnEarlyWindowLogsItsExplanationOncePerWindow) {
    const std::string why = "https://ca.test/incident/42";
    const std::string explained = "The CA's window for a comes before the usual renewal at ";
    answer = window(kNow + days(1), kNow + days(2), why);
    RenewalLoop loop(deps(), kNoLimits);
    auto lines = pass(loop);
    ASSERT_EQ(count_containing(lines, explained), 1u);
    // The certificate ends on 2027-02-13; 14 days before is 2027-01-30, and the jitter moves that
    // into the twenties, so the text stops after the first digit of the day.
    EXPECT_EQ(count_containing(lines, explained + "2027-01-2"), 1u);  // 14 days, less jitter
    EXPECT_EQ(count_containing(lines, why), 1u);
    // The CA is asked again at this hour and gives the same window, so nothing new is said.
    EXPECT_EQ(count_containing(pass_at(loop, kNow + hours(6)), explained), 0u);
    {
        RenewalLoop restarted(deps(), kNoLimits);
        EXPECT_EQ(count_containing(pass_at(restarted, kNow + hours(12)), explained), 0u);
    }
    // A start moved by an hour is enough to make it another window.
    answer->start += hours(1);
    EXPECT_EQ(count_containing(pass_at(loop, kNow + hours(18)), explained), 1u);

    // An early window without an explanation is the CA's usual one, unless it moved earlier
    // for the same certificate.
    std::filesystem::remove(path("cert/a/renewal.json"));
    answer = window(kNow + days(10), kNow + days(11));
    RenewalLoop usual(deps(), kNoLimits);
    EXPECT_EQ(count_containing(pass(usual), explained), 0u);
    answer = window(kNow + days(2), kNow + days(3));
    // The look before was at hour 18, so at hour 24 the next ask is due. The start moves from day
    // 10 to day 2 under the same certificate id, which is logged even without a link.
    auto moved = pass_at(usual, kNow + days(1));
    EXPECT_EQ(count_containing(moved, explained + "2027-01-2"), 1u);
    EXPECT_EQ(count_containing(moved, "no explanation given"), 1u);

    // A window after the rule's time explains nothing.
    std::filesystem::remove(path("cert/a/renewal.json"));
    cert = issued(days(90), days(60));  // 30 days left: the rule renews 14 days before
    // The rule's time is about day 16, so a start on day 17 is later than that, and the link given
    // with it is not logged.
    answer = window(kNow + days(17), kNow + days(18), why);
    RenewalLoop other(deps(), kNoLimits);
    EXPECT_EQ(count_containing(pass(other), explained), 0u);
    EXPECT_EQ(issues, 0);
}

// Tries texts that are not JSON, have the wrong shape, or hold wrong or missing fields. The loop
// logs each one, asks the CA and writes a new record over it.
TEST_F(CaWindowRenewal, AnUnreadableKeptRecordIsLoggedAndIgnored) {
    const std::string ignoring = "Ignoring the kept renewal information, Domain: a: ";
    for (const char* text :
         {"", "not JSON {", "[]", "{}", R"({"certId":5})", "{\"certId\":\"x\",\"certNotAfter\":1}",
          R"({"certId":"x","certNotAfter":"2027-01-01T00:00:00Z","windowStart":"soon"})",
          "{\"certId\":{\"deep\":[[[1]]]}}"}) {
        write("cert/a/renewal.json", text);
        asks = 0;
        answer = window(kNow + days(20), kNow + days(21));
        RenewalLoop loop(deps(), kNoLimits);
        auto lines = pass(loop);
        EXPECT_EQ(count_containing(lines, ignoring), 1u) << text;
        EXPECT_EQ(asks, 1) << text;
        // A quarter of the one-day window is 6 hours.
        EXPECT_EQ(kept().renew_at, kNow + days(20) + hours(6)) << text;  // replaced whole
        // This look finds the new record readable and fresh, so no further ask is made.
        pass(loop);
        EXPECT_EQ(asks, 1) << text;
    }
    // A folder in its place: ignored too, and the answer is followed from memory.
    std::filesystem::remove(path("cert/a/renewal.json"));
    // With a folder under the record's name neither reading nor writing it can work, so both log
    // lines are expected. The answer is still in memory, and its window has begun.
    std::filesystem::create_directories(path("cert/a/renewal.json"));
    answer = window(kNow - days(1), kNow + days(1));
    RenewalLoop loop(deps(), kNoLimits);
    auto lines = pass(loop);
    EXPECT_EQ(count_containing(lines, ignoring), 1u);
    EXPECT_EQ(count_containing(lines, "Failed to keep the renewal information, Domain: a: "), 1u);
    EXPECT_EQ(count_containing(lines, kCaTimeLine), 1u);
    EXPECT_EQ(issues, 1);
}

TEST_F(CaWindowRenewal, WithoutAnOfferTheRuleDecidesAndTheCaIsAskedAgainLater) {
    // 10 days are left, so the rule renews while answer stays empty and the CA offers nothing.
    cert = issued(days(90), days(80));
    RenewalLoop loop(deps(), kNoLimits);
    auto lines = pass(loop);
    EXPECT_EQ(count_containing(lines, kRuleLine), 1u);
    // An answer without a window also counts for 6 hours: one second before that there is no new
    // ask, on the hour there is.
    pass_at(loop, kNow + hours(6) - seconds(1));
    EXPECT_EQ(asks, 1);
    pass_at(loop, kNow + hours(6));
    EXPECT_EQ(asks, 2);
    EXPECT_FALSE(std::filesystem::exists(path("cert/a/renewal.json")));

    // And a loop without renewal information never writes the record.
    RenewalDeps plain = deps();
    // An empty function turns asking off; the loop then works by the rule alone.
    plain.renewal_info = nullptr;
    RenewalLoop without(plain);
    pass(without);
    EXPECT_FALSE(std::filesystem::exists(path("cert/a/renewal.json")));
}

// A window must not carry an entry past its end. With less than two days left the rule takes over,
// whatever later time the CA suggests.
TEST_F(CaWindowRenewal, ALateWindowWaitsNoLongerThanTheLastTwoDays) {
    // 90 days less 88 days and 12 hours leaves 36 hours, so the window on day 5 opens after the
    // certificate has ended.
    cert = issued(days(90), days(88) + hours(12));  // 36 hours left
    answer = window(kNow + days(5), kNow + days(6));
    RenewalLoop loop(deps(), kNoLimits);
    auto lines = pass(loop);
    EXPECT_EQ(count_containing(lines, kRuleLine), 1u);
    EXPECT_EQ(issues, 1);
}

}  // namespace
}  // namespace certnook::service
