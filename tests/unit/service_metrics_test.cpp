// The metrics page's content, the health page's verdicts and the listener address setting.
#include "service/service_metrics.h"

#include <gtest/gtest.h>

#include <algorithm>


#include "acme/problem_types.h"
#include "acme_test_certs.h"
#include "clients/client_directory.h"
#include "clients/inventory.h"
#include "http/http_settings.h"
#include "platform/fs.h"
#include "service/monitoring_pages.h"
#include "service/renewal.h"
#include "store/folder_store.h"
#include "support/scratch_dir.h"

namespace certnook::service {
namespace {

using namespace std::chrono;
using Clock = system_clock;

// A fixed instant that the tests hand in as the current time, so no expected value depends on the
// real clock. It has a time of day, 04:00 UTC, so a value cut to midnight would not match.
const Clock::time_point kNow = sys_days{2026y / December / 15} + hours(4);
// The same instant in whole seconds, for the interfaces that take sys_seconds, such as Planned and
// the certificate validity.
const sys_seconds kNowS = floor<seconds>(kNow);
// Written out rather than computed, so the expected lines do not lean on a conversion from kNow.
// It lies 1454400 s (16 days 20 hours) before 1798761600, the 2027-01-01 midnight that serves as
// an expiry below.
constexpr long long kNowUnix = 1797307200;  // kNow in Unix seconds

config::Domain entry(const char* name) {
    return config::Domain{name, "admin@example.com", {{std::string(name) + ".example.com"}}};
}

// The lines of `page` that start with `prefix`, sorted (the page's order of series is not).
std::vector<std::string> samples(const std::string& page, const std::string& prefix) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < page.size()) {
        size_t end = page.find('\n', at);
        // A last line without a line feed still counts: end becomes the page's size, and at = end
        // + 1 then ends the loop.
        if (end == std::string::npos) end = page.size();
        std::string line = page.substr(at, end - at);
        // Compares at position 0 only, so the "# TYPE" lines are not taken for samples. A prefix
        // that ends in { also keeps out families whose longer names merely begin the same way.
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
        at = end + 1;
    }
    // The tests compare whole vectors, so their expected lines must be listed in sorted order, for
    // example entry="api" before entry="www".
    std::sort(out.begin(), out.end());
    return out;
}

// Renders the metrics page from a store folder, a rate limit backoff, a loop status and a list of
// configured entries that a test changes between two pages. The store's path is relative and so
// lies in the scratch folder, which is the working directory. The page is built anew at each call,
// so what a test changes shows in the next one.
class MetricsPage : public testing_support::WorkingScratchDir {
  protected:
    // Writes just the info.json of an entry, without a certificate file, which is enough for the
    // expiry gauge. not_after goes into the JSON as given, so a test can pass text that is no time
    // at all. NotBefore is fixed at 2026-10-01.
    void write_info(const std::string& name, const std::string& not_after) {
        ASSERT_TRUE(platform::make_dir("cert/" + name, 0755, true));
        ASSERT_TRUE(platform::write_file("cert/" + name + "/info.json",
                                         R"({"Cert":{"domain":")" + name +
                                             R"(","certUrl":"","certStableUrl":""},"Info":{)"
                                             R"("NotBefore":"2026-10-01T00:00:00Z","NotAfter":")" +
                                             not_after + R"("}})",
                                         0644));
    }
    std::string page() { return metrics.Page(kNow); }

    store::FolderStore store{"cert"};
    RateLimitBackoff backoff;
    // Started an hour before kNow with a look interval of one hour.
    ServiceStatus status{kNow - hours(1), hours(1)};
    std::vector<config::Domain> configured{entry("www"), entry("api")};
    // Declared last because its initializer uses the members above, and members are built in
    // declaration order. The lambda reads configured when it is called, so a test can replace the
    // list after construction.
    ServiceMetrics metrics{{store, backoff, status, [this] { return configured; }}};
};

// Takes one page before anything is reported and one after, since a value not known yet shows in
// two ways: the due time and last outcome have no line, while the last look and the holds read 0.
TEST_F(MetricsPage, PerEntryValuesComeFromTheStoreTheLoopAndTheHolds) {
    write_info("www", "2027-01-01T00:00:00Z");
    write_info("api", "not a time");  // unreadable: no value rather than year 1
    std::string before = page();
    EXPECT_EQ(samples(before, "certnook_certificate_not_after_seconds"),
              std::vector<std::string>{
                  R"(certnook_certificate_not_after_seconds{entry="www"} 1798761600)"});
    // Nothing known of due times or attempts before the first look and issuance.
    EXPECT_TRUE(samples(before, "certnook_renewal_next_seconds{").empty());
    EXPECT_TRUE(samples(before, "certnook_last_issuance_success{").empty());
    // Zero stands for no look so far; the line is there from the first page on.
    EXPECT_EQ(samples(before, "certnook_renewal_last_look_seconds"),
              std::vector<std::string>{"certnook_renewal_last_look_seconds 0"});
    // Both entries have a line although neither is held, unlike the due times above.
    EXPECT_EQ(samples(before, "certnook_rate_limit_hold_until_seconds"),
              (std::vector<std::string>{
                  R"(certnook_rate_limit_hold_until_seconds{entry="api"} 0)",
                  R"(certnook_rate_limit_hold_until_seconds{entry="www"} 0)"}));

    // Three separate sources feed the second page: the look and the due times go through status,
    // the hold through backoff.
    status.Looked(kNow - minutes(5));
    status.Planned("www", kNowS + days(20));
    status.Planned("api", kNowS);
    backoff.Hold("api", kNow + minutes(30));
    std::string after = page();
    EXPECT_EQ(samples(after, "certnook_renewal_next_seconds{"),
              (std::vector<std::string>{
                  "certnook_renewal_next_seconds{entry=\"api\"} " + std::to_string(kNowUnix),
                  "certnook_renewal_next_seconds{entry=\"www\"} " +
                      std::to_string(kNowUnix + 20 * 86400)}));
    // 30 minutes after kNow is 1800 s. The prefix names the entry because www keeps its own line
    // at 0.
    EXPECT_EQ(samples(after, "certnook_rate_limit_hold_until_seconds{entry=\"api\"}"),
              std::vector<std::string>{"certnook_rate_limit_hold_until_seconds{entry=\"api\"} " +
                                       std::to_string(kNowUnix + 1800)});
    EXPECT_EQ(samples(after, "certnook_renewal_last_look_seconds"),
              std::vector<std::string>{"certnook_renewal_last_look_seconds " +
                                       std::to_string(kNowUnix - 300)});

    // An entry that leaves the configuration leaves the page.
    configured = {entry("api")};
    // The info.json of www is still in the store and its planned time was reported to status, so
    // these two lines vanish solely because the entry is no longer in the configured list.
    EXPECT_TRUE(samples(page(), "certnook_certificate_not_after_seconds{entry=\"www\"}").empty());
    EXPECT_TRUE(samples(page(), "certnook_renewal_next_seconds{entry=\"www\"}").empty());
}

// Runs four scripted issuances through MeasuredIssuance and reads the result back from the page.
// Counters add up by entry and result, while the last-outcome gauges keep just the newest attempt
// of an entry.
TEST_F(MetricsPage, IssuancesAreCountedByResultWithTheLastOutcomePerEntry) {
    auto outcomes = std::vector<Status>{Status{}, fail("dns: no zone"), Status{}};
    Error limited;
    limited.message = "too many certificates";
    // The kind, not the message, is what sets this failure apart: it is counted as rate_limited,
    // where the plain "dns: no zone" failure is counted as failure.
    limited.kind = acme::kRateLimited;
    outcomes.push_back(std::unexpected(limited));
    size_t next = 0;
    int clock = 0;
    // The inner function hands out the outcomes in call order, and the clock moves on one second
    // each time it is read. Both counters are captured by reference and must outlive issue.
    IssueFn issue = MeasuredIssuance(
        [&](const config::Domain&) { return outcomes[next++]; }, metrics,
        [&] { return kNow + seconds(++clock); });
    // The order of these calls has to match outcomes: www succeeds and then fails, api succeeds
    // and then hits the rate limit. There are four outcomes, so a further call needs one more in
    // the vector.
    EXPECT_TRUE(issue(entry("www")));
    EXPECT_FALSE(issue(entry("www")));
    EXPECT_TRUE(issue(entry("api")));
    EXPECT_FALSE(issue(entry("api")));

    std::string text = page();
    EXPECT_EQ(samples(text, "certnook_issuances_total{"),
              (std::vector<std::string>{
                  R"(certnook_issuances_total{entry="api",result="rate_limited"} 1)",
                  R"(certnook_issuances_total{entry="api",result="success"} 1)",
                  R"(certnook_issuances_total{entry="www",result="failure"} 1)",
                  R"(certnook_issuances_total{entry="www",result="success"} 1)"}));
    // The last attempt of each, its time included.
    EXPECT_EQ(samples(text, "certnook_last_issuance_success{"),
              (std::vector<std::string>{R"(certnook_last_issuance_success{entry="api"} 0)",
                                        R"(certnook_last_issuance_success{entry="www"} 0)"}));
    // The attempt on api that counts here is the fourth, so kNow + 4 s holds only while the
    // wrapper reads the clock once per issuance.
    EXPECT_EQ(samples(text, "certnook_last_issuance_timestamp_seconds{entry=\"api\"}"),
              std::vector<std::string>{
                  "certnook_last_issuance_timestamp_seconds{entry=\"api\"} " +
                  std::to_string(kNowUnix + 4)});
    // The histogram carries no entry label, so the four attempts of both entries, failed ones
    // included, add up in one count.
    EXPECT_EQ(samples(text, "certnook_issuance_duration_seconds_count"),
              std::vector<std::string>{"certnook_issuance_duration_seconds_count 4"});
    // Every issuance here took well under a second.
    EXPECT_EQ(samples(text, "certnook_issuance_duration_seconds_bucket{le=\"1\"}"),
              std::vector<std::string>{"certnook_issuance_duration_seconds_bucket{le=\"1\"} 4"});
    // Still counted after the entry left the configuration: counters only grow.
    configured = {};
    // The four series are those checked above, one for each pair of entry and result.
    EXPECT_EQ(samples(page(), "certnook_issuances_total{").size(), 4u);
}

// Reports five API answers and checks how they fold into series. Two equal answers share one line
// with the value 2; a difference in route, code, outcome or client starts a line of its own.
TEST_F(MetricsPage, BuildInformationApiRequestsAndTheFormatsFrame) {
    metrics.ApiAnswered("/api/v1/cert", 200, false);
    metrics.ApiAnswered("/api/v1/cert", 200, false);
    // The third argument marks the answer as failed even though its code is 200, so it is counted
    // apart from the two before it.
    metrics.ApiAnswered("/api/v1/cert", 200, true);
    // Counted as a failure by its code alone, as the flag is false here.
    metrics.ApiAnswered("other", 404, false);
    // The one call that names a client; the others appear on the page with client="-".
    metrics.ApiAnswered("/api/v1/cert", 403, true, "web1");
    std::string text = page();
    // The value is a constant 1; the information is in the version label.
    EXPECT_EQ(samples(text, "certnook_build_info"),
              std::vector<std::string>{"certnook_build_info{version=\"" CERTNOOK_VERSION "\"} 1"});
    EXPECT_EQ(samples(text, "certnook_api_requests_total{"),
              (std::vector<std::string>{
                  R"(certnook_api_requests_total{client="-",code="200",outcome="failure",route="/api/v1/cert"} 1)",
                  R"(certnook_api_requests_total{client="-",code="200",outcome="success",route="/api/v1/cert"} 2)",
                  R"(certnook_api_requests_total{client="-",code="404",outcome="failure",route="other"} 1)",
                  R"(certnook_api_requests_total{client="web1",code="403",outcome="failure",route="/api/v1/cert"} 1)"}));
    // Each family announced once, with its type, before its samples.
    for (const char* family : {"certnook_api_requests_total counter",
                               "certnook_issuance_duration_seconds histogram",
                               "certnook_build_info gauge",
                               "certnook_rate_limit_hold_until_seconds gauge"})
        EXPECT_EQ(samples(text, std::string("# TYPE ") + family).size(), 1u) << family;
}

// Lets a real RenewalScheduler look once at www, which has a certificate, and api, which has none,
// and reads from status what the look reported there.
TEST_F(MetricsPage, RenewalLooksReportEachEntrysDueTime) {
    RenewalDeps deps;
    deps.entry_complete = [](const config::Domain& d) { return d.Name == "www"; };
    // A 90-day certificate that is 10 days old, so 80 days remain. The same answer is given for
    // api, but entry_complete says that entry has no complete certificate.
    deps.validity = [](const config::Domain&) {
        store::CertInfoDetails v;
        v.NotBefore = kNowS - days(10);
        v.NotAfter = kNowS + days(80);
        return v;
    };
    // Reports success without storing anything, so the due times come from the look and not from a
    // new certificate.
    deps.issue = [](const config::Domain&) { return Status{}; };
    deps.now = [] { return time_point_cast<nanoseconds>(kNow); };
    // Points at the fixture's status, which is how the look's results reach the checks below.
    deps.status = &status;
    RenewalScheduler scheduler(deps);
    scheduler.Look(configured);
    EXPECT_EQ(status.last_look(), kNow);
    auto known = status.entries();
    // Without a certificate: due now; with one: within its lifetime, later.
    EXPECT_EQ(known.at("api").due_at, kNowS);
    // due_at is an optional; the assertion ends the test before the next lines could read an empty
    // one.
    ASSERT_TRUE(known.at("www").due_at);
    // The bounds are wide so that the test does not fix the exact lead time or its jitter. A
    // renewal about 14 days before the end would fall near day 66, between 40 and 80.
    EXPECT_GT(*known.at("www").due_at, kNowS + days(40));
    EXPECT_LT(*known.at("www").due_at, kNowS + days(80));
}

// Adds nothing to the scratch folder; it gives these tests a name and an empty working directory,
// where "cert" does not exist until a test makes it.
class Health : public testing_support::WorkingScratchDir {};

// Checks the verdict on both sides of its limit of two intervals. With 10 minutes each, 20 minutes
// without a look still pass and 21 do not; until the first look the time is counted from the
// start.
TEST_F(Health, FollowsTheLoopsLooksAndTheStore) {
    const auto interval = minutes(10);
    const auto started = kNow - minutes(15);
    struct Case {
        const char* what;
        // Empty means that the loop has not looked yet, so Looked is not called for that case.
        std::optional<Clock::time_point> look;
        Clock::time_point now;
        int status;
        // Compared with the whole body, line feed added; healthy cases leave it empty because
        // their body is "ok".
        const char* reason;  // a part of the one-line reason
    };
    // The times in the reasons follow from kNow, 04:00: the start 15 minutes earlier is 03:45, and
    // a look 21 minutes earlier is 03:39.
    const Case cases[] = {
        {"fresh, before the first look", std::nullopt, started + minutes(10), 200, ""},
        {"first look late but within two intervals", std::nullopt, started + minutes(20), 200, ""},
        {"no look in two intervals from the start", std::nullopt, started + minutes(21), 503,
         "the renewal loop has not looked at the store since the start at 2026-12-15T03:45:00Z "
         "(interval 600 s)"},
        {"a recent look", kNow - minutes(19), kNow, 200, ""},
        {"the last look two intervals ago", kNow - minutes(21), kNow, 503,
         "the renewal loop has not looked at the store since 2026-12-15T03:39:00Z (interval "
         "600 s)"},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so a look from one case cannot count for the next.
        ServiceStatus status(started, interval);
        if (c.look) status.Looked(*c.look);
        http::Answer a = HealthAnswer(status, store::FolderStore("cert"), c.now);
        EXPECT_EQ(a.status, c.status) << c.what;
        EXPECT_EQ(a.body, c.status == 200 ? std::string("ok\n") : std::string(c.reason) + "\n")
            << c.what;
    }
}

// Walks "cert" through three states in turn: absent, an empty folder, and a plain file. The first
// two are healthy, as a new service has no certificates; the third cannot be listed and gives 503.
TEST_F(Health, AStoreThatCannotBeListedIsUnhealthyAndOneNotMadeYetIsNot) {
    ServiceStatus status(kNow, minutes(10));
    EXPECT_EQ(HealthAnswer(status, store::FolderStore("cert"), kNow).status, 200);  // nothing issued yet
    ASSERT_TRUE(platform::make_dir("cert", 0755));
    EXPECT_EQ(HealthAnswer(status, store::FolderStore("cert"), kNow).status, 200);
    // The folder must go before a file can take its name.
    ASSERT_TRUE(platform::remove_dir("cert"));
    ASSERT_TRUE(platform::write_file("cert", "a file where the store should be", 0644));
    http::Answer a = HealthAnswer(status, store::FolderStore("cert"), kNow);
    EXPECT_EQ(a.status, 503);
    // Only the start is compared, because the rest of the message comes from the failed read.
    EXPECT_EQ(a.body.rfind("the store cert cannot be read: ", 0), 0u) << a.body;
    // find gives the first line feed, so this holds only if the body is a single line that ends in
    // one.
    EXPECT_EQ(a.body.find('\n'), a.body.size() - 1) << a.body;
    // The store comes first: it is what the pages and the API serve from.
    ServiceStatus stalled(kNow - hours(5), minutes(10));
    EXPECT_EQ(HealthAnswer(stalled, store::FolderStore("cert"), kNow).body.rfind("the store cert", 0), 0u);
}

// Port 0 and 65535 are the accepted ends of the range. An IPv6 address needs its brackets, since
// without them the colon before the port cannot be told from those in the address.
TEST(MetricsAddress, ParsesHostAndPortAndRefusesTheRest) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: refused
        int port;
    };
    const Case cases[] = {
        {"127.0.0.1:9464", "127.0.0.1", 9464},
        {"[::1]:9464", "::1", 9464},
        {"localhost:0", "localhost", 0},
        {"10.0.0.5:65535", "10.0.0.5", 65535},
        {"127.0.0.1", nullptr, 0},
        {":9464", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
        {"127.0.0.1:65536", nullptr, 0},
        {"127.0.0.1:-1", nullptr, 0},
        {"127.0.0.1:94x", nullptr, 0},
        {"::1:9464", nullptr, 0},
        {"[::1:9464", nullptr, 0},
        {"[]:9464", nullptr, 0},
        {"host name:9464", nullptr, 0},
        {"a/b:9464", nullptr, 0},
    };
    for (const Case& c : cases) {
        auto parsed = http::parse_listen_address(c.text);
        // Cases without a host expect a refusal and have no parsed value to compare.
        if (!c.host) {
            EXPECT_FALSE(parsed) << c.text;
            continue;
        }
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
        EXPECT_EQ(parsed->host, c.host) << c.text;
        EXPECT_EQ(parsed->port, c.port) << c.text;
    }
}

// The clients' gauges: last seen per client, and per entry a client fetched whether it is
// behind the stored certificate; a client removed from the store leaves the page.
TEST_F(MetricsPage, ClientGaugesFollowTheInventoryAndTheStore) {
    // Both entries need an info.json and a certificate file here, because staleness compares what
    // a client fetched with what is stored.
    write_info("www", "2027-01-01T00:00:00Z");  // saved (its start) 2026-10-01
    write_info("api", "2027-01-01T00:00:00Z");
    // The served calls below name this certificate "abc", without the leading zero, and expect it
    // to match "0abc".
    ASSERT_TRUE(platform::write_file("cert/www/fullchain.pem", acme::testing::leaf_pem("0abc", ""),
                                     0644));
    ASSERT_TRUE(platform::write_file("cert/api/fullchain.pem", acme::testing::leaf_pem("0def", ""),
                                     0644));
    clients::InventoryRecorder inventory(store);
    auto record = [](const char* name) {
        auto c = std::make_shared<clients::ClientRecord>();
        c->name = name;
        return std::shared_ptr<const clients::ClientRecord>(c);
    };
    auto set = std::make_shared<clients::ClientSet>();
    set->by_name["web1"] = record("web1");
    set->by_name["web2"] = record("web2");
    // A second metrics object beside the fixture's own, with the inventory and the client set
    // added. The lambda holds set by reference, so set has to outlive it.
    ServiceMetrics with_clients{{store, backoff, status, [this] { return configured; }, &inventory,
                                 [&set] { return std::shared_ptr<const clients::ClientSet>(set); },
                                 hours(24)}};
    inventory.served("web1", "www", "abc", "10.0.0.1", kNowS - hours(2));  // the current one
    // "123" differs from the stored serial "abc", so web2 is the stale one for www, while its copy
    // of api is current.
    inventory.served("web2", "www", "123", "10.0.0.2", kNowS - hours(3));  // an older one
    inventory.served("web2", "api", "def", "10.0.0.2", kNowS - hours(3));
    // Later than the fetch two hours ago, so the last seen time of web1 becomes kNow - 3600 s.
    // web2 has no such call and keeps the time of its fetches, three hours ago.
    inventory.seen("web1", "10.0.0.1", kNowS - hours(1));
    // Recorded in the inventory but absent from by_name, so no line for it may appear.
    inventory.seen("gone", "10.0.0.9", kNowS);  // not a client any more
    const std::string page = with_clients.Page(kNow);
    EXPECT_EQ(samples(page, "certnook_client_last_seen_timestamp_seconds{"),
              (std::vector<std::string>{
                  "certnook_client_last_seen_timestamp_seconds{client=\"web1\"} " +
                      std::to_string(kNowUnix - 3600),
                  "certnook_client_last_seen_timestamp_seconds{client=\"web2\"} " +
                      std::to_string(kNowUnix - 3 * 3600)}));
    // One line for each pair of client and entry that was fetched; web1 never fetched api, so that
    // pair is missing.
    EXPECT_EQ(samples(page, "certnook_client_stale{"),
              (std::vector<std::string>{R"(certnook_client_stale{client="web1",entry="www"} 0)",
                                        R"(certnook_client_stale{client="web2",entry="api"} 0)",
                                        R"(certnook_client_stale{client="web2",entry="www"} 1)"}));
    // Without clients (the plain sources) there are no such families.
    EXPECT_TRUE(samples(this->page(), "certnook_client_").empty());
}

}  // namespace
}  // namespace certnook::service
