// The signed client against small in-process HTTP servers: answers the fake API never gives
// (proxies' HTML pages, broken JSON) and the client's own checks.
#include "dns/alidns_client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <set>
#include <thread>

#include "support/loopback_server.h"
#include "support/scoped_env.h"

namespace certnook::dns {
namespace {

using namespace std::chrono_literals;

// The first value, 1458837714 seconds after the epoch, works out to 16:41:54 UTC on 24 March 2016,
// so a local-time conversion would fail on a machine outside UTC. The epoch itself pins the zero
// padding of month, day and time.
TEST(AlidnsClient, TimestampIsUtcInTheApiForm) {
    std::chrono::system_clock::time_point t{std::chrono::seconds(1458837714)};
    EXPECT_EQ(api_timestamp(t), "2016-03-24T16:41:54Z");
    EXPECT_EQ(api_timestamp(std::chrono::system_clock::time_point{}), "1970-01-01T00:00:00Z");
}

// A nonce of 36 characters has the length of a textual UUID, 32 hex digits and 4 hyphens; only the
// length is checked, not the form. The set drops duplicates, so one nonce repeated within the 100
// calls would leave fewer than 100 entries.
TEST(AlidnsClient, CommonParametersCarryAFreshNonce) {
    std::set<std::string> nonces;
    for (int i = 0; i < 100; ++i) {
        Params p = common_params("DescribeDomains", "id");
        EXPECT_EQ(p["SignatureNonce"].size(), 36u);
        EXPECT_EQ(p["Version"], "2015-01-09");
        EXPECT_EQ(p["Format"], "JSON");
        nonces.insert(p["SignatureNonce"]);
    }
    EXPECT_EQ(nonces.size(), 100u);
}

// One endpoint given to Create and the form it must come back in.
struct EndpointCase {
    std::string given;
    std::string want;  // empty: Create fails
};

class AlidnsEndpoint : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(AlidnsEndpoint, IsCheckedAndNormalized) {
    auto c = AlidnsClient::Create("id", "secret", 10s, GetParam().given);
    if (GetParam().want.empty()) {
        EXPECT_FALSE(c.has_value()) << GetParam().given;
    } else {
        ASSERT_TRUE(c.has_value()) << c.error().message;
        EXPECT_EQ(c->endpoint(), GetParam().want);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AlidnsEndpoint,
    ::testing::Values(EndpointCase{"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
                      EndpointCase{"https://gw.example.com/alidns/",
                                   "https://gw.example.com/alidns/"},
                      EndpointCase{"ftp://gw.example.com/", ""}, EndpointCase{"http://", ""},
                      EndpointCase{"gw.example.com", ""}));

TEST(AlidnsClient, EndpointFromEnvironmentAndEmptyCredentials) {
    // The lambda bounds the life of ScopedEnv, so the variable is set while Create runs and gone
    // again before the default is checked below. The endpoint is therefore read once, at creation:
    // the client still reports the address from the environment after the scope has ended.
    auto c = [] {
        testing_support::ScopedEnv env;
        env.set("CERTNOOK_ALIDNS_ENDPOINT", "http://127.0.0.1:1");
        return AlidnsClient::Create("id", "secret", 10s);
    }();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->endpoint(), "http://127.0.0.1:1/");
    // With neither an argument nor the variable, Create falls back to the built-in endpoint.
    EXPECT_EQ(AlidnsClient::Create("id", "secret", 10s)->endpoint(), kDefaultAlidnsEndpoint);
    EXPECT_FALSE(AlidnsClient::Create("", "secret", 10s).has_value());
    EXPECT_FALSE(AlidnsClient::Create("id", "", 10s).has_value());
}

// Either the code or the status can make an error retryable: "Throttling" and "Throttling.User"
// are retried despite status 400, and 502 is retried with no code at all. Status 0 means no answer
// came, and there `unreached` decides, since a request that may have reached the server could be
// carried out twice. Signature and permission errors would fail the same way again.
TEST(AlidnsClient, WhichErrorsAreRetried) {
    struct Case {
        long status;
        std::string code;
        bool unreached;
        bool retry;
    };
    for (const auto& c : std::vector<Case>{{400, "Throttling.User", false, true},
                                           {400, "Throttling", false, true},
                                           {503, "ServiceUnavailable", false, true},
                                           {502, "", false, true},
                                           {0, "", true, true},
                                           {0, "", false, false},  // timed out: may have run
                                           {400, "SignatureDoesNotMatch", false, false},
                                           {403, "Forbidden.RAM", false, false}}) {
        ApiError e;
        e.http_status = c.status;
        e.code = c.code;
        e.unreached = c.unreached;
        EXPECT_EQ(e.retryable(), c.retry) << c.status << " " << c.code;
    }
}

// An HTTP server on a free loopback port that answers from a script, counting requests.
class ScriptedServer {
  public:
    using Answer = std::pair<int, std::string>;
    // The script needs at least one answer, because the handler clamps its index to size() - 1.
    explicit ScriptedServer(std::vector<Answer> answers) : answers_(std::move(answers)) {}
    std::string url() const { return server_.url(); }
    int count() const { return count_; }
    std::string last_body() const { return last_body_; }

  private:
    std::vector<Answer> answers_;
    std::atomic<int> count_{0};
    // Unlike count_ this is a plain string written by the request handler, so the tests read it
    // only after the client call has returned.
    std::string last_body_;
    // Last, so it stops before the script it answers from goes.
    testing_support::LoopbackServer server_{[this](httplib::Server& s) {
        s.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
            // The last answer repeats once the script runs out: with two answers, three requests
            // get entries 0, 1 and 1. A script of one entry thus serves every retry.
            size_t i = std::min<size_t>(count_++, answers_.size() - 1);
            last_body_ = req.body;
            res.status = answers_[i].first;
            res.set_content(answers_[i].second, "application/json");
        });
    }};
};

// The result of Create is used unchecked, so `url` must be one it accepts.
AlidnsClient fast_client(const std::string& url) {
    auto c = AlidnsClient::Create("id", "topsecret", 5s, url);
    // The 3 counts all tries, not just the extra ones: the HTTP 500 case below expects exactly 3
    // requests. Millisecond delays keep the retrying tests short.
    c->set_retry_policy(RetryPolicy{3, 1ms, 2ms});
    return std::move(*c);
}

// The 502 body is HTML and holds no API error code, so the retry rests on the status alone. The
// second answer ends the loop, hence exactly two requests. The blank in "a b" must travel as %20,
// the encoding the signature is computed over, and not as the "+" of ordinary form bodies.
TEST(AlidnsClient, ProxyErrorPageIsRetriedThenSucceeds) {
    ScriptedServer server({{502, "<html>Bad Gateway</html>"}, {200, R"({"RecordId":"7"})"}});
    auto client = fast_client(server.url());
    // Capturing has to start before the call, as the retry is logged during it and the log is
    // searched for the secret afterwards.
    testing::internal::CaptureStderr();
    auto r = client.Invoke("AddDomainRecord", {{"Value", "a b"}});
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ((*r)["RecordId"], "7");
    EXPECT_EQ(server.count(), 2);
    // a form body signed for POST; the secret itself never travels or gets logged
    EXPECT_NE(server.last_body().find("Value=a%20b"), std::string::npos);
    EXPECT_NE(server.last_body().find("&Signature="), std::string::npos);
    EXPECT_EQ(server.last_body().find("topsecret"), std::string::npos);
    EXPECT_EQ(log.find("topsecret"), std::string::npos);
}

// Each case fixes the message and the number of requests. A 200 with an unusable body is final
// after one request, while a 500 uses up all three tries. "[1,2]" is valid JSON but not an object,
// and is reported like text that is no JSON. The line feed in "oops\nmore" turns into a blank,
// which keeps the message on one line.
TEST(AlidnsClient, ErrorBodiesBecomeReadableErrors) {
    struct Case {
        ScriptedServer::Answer answer;
        int requests;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{
             {{400, R"({"RequestId":"r","Code":"IncorrectDomainUser","Message":"Not yours."})"},
              1,
              "alicloud: DescribeDomains: IncorrectDomainUser: Not yours."},
             {{200, "not json"},
              1,
              "alicloud: DescribeDomains: unreadable answer (HTTP 200): not json"},
             {{500, "oops\nmore"}, 3, "alicloud: DescribeDomains: HTTP 500: oops more"},
             {{200, "[1,2]"},
              1,
              "alicloud: DescribeDomains: unreadable answer (HTTP 200): [1,2]"}}) {
        ScriptedServer server({c.answer});
        auto client = fast_client(server.url());
        testing::internal::CaptureStderr();
        auto r = client.Call("DescribeDomains", {});
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.text);
        EXPECT_EQ(server.count(), c.requests) << c.text;
    }
}

TEST(AlidnsClient, ClosedPortIsRetriedAndReported) {
    int port;
    {
        // The server only serves to find a free port; leaving the block stops it, and connecting
        // to that port is then refused.
        ScriptedServer gone({{200, "{}"}});
        port = std::stoi(gone.url().substr(17));
    }
    auto client = fast_client("http://127.0.0.1:" + std::to_string(port) + "/");
    testing::internal::CaptureStderr();
    auto r = client.Invoke("DescribeDomains", {});
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().unreached);
    EXPECT_NE(r.error().text().find("request to http://127.0.0.1:"), std::string::npos);
    EXPECT_NE(log.find("retrying"), std::string::npos);
}

}  // namespace
}  // namespace certnook::dns
