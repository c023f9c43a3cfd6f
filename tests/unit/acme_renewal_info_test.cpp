#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>

#include "acme/renewal_info.h"
#include "acme/renewal_info_source.h"
#include "acme_test_certs.h"
#include "support/loopback_server.h"

namespace certnook::acme {
namespace {

using namespace std::chrono;

using testing::kRfcCertId;
const system_clock::time_point kNow = sys_days(year(2025) / 1 / 2);

TEST(AcmeRenewalInfo, ParsesTheWindowUrlAndRetryAfter) {
    auto info = parse_renewal_info(R"({"suggestedWindow":{"start":"2025-01-02T04:00:00Z",
                                        "end":"2025-01-03T12:00:00.5+08:00"},
                                        "explanationURL":"https://ca.test/why"})",
                                   "21600", kNow);
    ASSERT_TRUE(info.has_value()) << info.error().message;
    EXPECT_EQ(info->window_start, sys_days(year(2025) / 1 / 2) + hours(4));
    EXPECT_EQ(info->window_end, sys_days(year(2025) / 1 / 3) + hours(4));
    EXPECT_EQ(info->explanation_url, "https://ca.test/why");
    EXPECT_EQ(info->retry_after, hours(6));

    // A window of one instant; no URL; a Retry-After that is neither form counts as absent.
    auto point = parse_renewal_info(R"({"suggestedWindow":{"start":"2025-01-02T00:00:00Z",
                                         "end":"2025-01-02T00:00:00Z"}})",
                                    "soon", kNow);
    ASSERT_TRUE(point.has_value()) << point.error().message;
    EXPECT_EQ(point->window_start, point->window_end);
    EXPECT_EQ(point->explanation_url, "");
    EXPECT_FALSE(point->retry_after.has_value());
}

TEST(AcmeRenewalInfo, MalformedAnswersAreErrors) {
    struct Case {
        const char* body;
        const char* text;
    } cases[] = {
        {R"({"suggestedWindow":{"start":"2025-01-03T00:00:00Z","end":"2025-01-02T00:00:00Z"}})",
         "ends before it starts"},
        {R"({"suggestedWindow":{"start":"2025-01-02T00:00:00Z"}})", "no \"end\" time"},
        {R"({"suggestedWindow":{"start":20250102,"end":"2025-01-02T00:00:00Z"}})",
         "no \"start\" time"},
        {R"({"suggestedWindow":{"start":"tomorrow","end":"2025-01-02T00:00:00Z"}})",
         "not an RFC 3339 time: tomorrow"},
        {R"({"suggestedWindow":["2025-01-02T00:00:00Z"]})", "no suggestedWindow"},
        {R"({"explanationURL":"https://ca.test/why"})", "no suggestedWindow"},
        {R"([])", "malformed renewal information"},
        {"<html>busy</html>", "malformed renewal information: "},
    };
    for (const auto& c : cases) {
        auto info = parse_renewal_info(c.body, "", kNow);
        ASSERT_FALSE(info.has_value()) << c.body;
        EXPECT_NE(info.error().message.find(c.text), std::string::npos)
            << c.body << ": " << info.error().message;
    }
}

// A CA with a directory and a renewal-info endpoint whose answers a test sets.
struct FakeCa {
    std::mutex mu;
    bool offers_renewal_info = true;
    int status = 200;
    std::string body = R"({"suggestedWindow":{"start":"2025-01-02T00:00:00Z",
                                              "end":"2025-01-03T00:00:00Z"}})";
    std::string retry_after = "3600";
    std::atomic<int> directory_gets{0};
    std::string asked_path;
    std::atomic<int> renewal_info_gets{0};
    std::unique_ptr<testing_support::LoopbackServer> server;

    FakeCa() {
        server = std::make_unique<testing_support::LoopbackServer>([this](httplib::Server& s) {
            s.Get("/dir", [this](const httplib::Request&, httplib::Response& res) {
                ++directory_gets;
                std::lock_guard<std::mutex> guard(mu);
                std::string extra = offers_renewal_info
                                        ? R"(,"renewalInfo":")" + server->url("/ri") + "\""
                                        : "";
                res.set_content(R"({"newNonce":"n","newAccount":"a","newOrder":"o")" + extra + "}",
                                "application/json");
            });
            s.Get(R"(/ri/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
                ++renewal_info_gets;
                std::lock_guard<std::mutex> guard(mu);
                asked_path = req.path;
                res.status = status;
                if (!retry_after.empty()) res.set_header("Retry-After", retry_after);
                res.set_content(body, status >= 400 ? "application/problem+json"
                                                    : "application/json");
            });
        });
    }
    std::unique_ptr<RenewalInfoSource> source(seconds max_age = hours(24)) {
        auto made = RenewalInfoSource::Create(server->url("/dir"), {}, max_age);
        EXPECT_TRUE(made.has_value());
        return made ? std::move(*made) : nullptr;
    }
};

std::string rfc_leaf() {
    return testing::leaf_pem("87654321");
}

TEST(AcmeRenewalInfoSource, AsksForTheCertIdAndKeepsTheDirectory) {
    FakeCa ca;
    auto source = ca.source();
    const std::string leaf = rfc_leaf();
    for (int i = 0; i < 3; ++i) {
        auto info = source->Fetch(leaf);
        ASSERT_TRUE(info.has_value()) << info.error().message;
        ASSERT_TRUE(info->has_value());
        EXPECT_EQ((*info)->window_end - (*info)->window_start, hours(24));
        EXPECT_EQ((*info)->retry_after, hours(1));
        EXPECT_EQ((*info)->cert_id, kRfcCertId);  // what the record keeps
    }
    EXPECT_EQ(ca.asked_path, std::string("/ri/") + kRfcCertId);
    EXPECT_EQ(ca.renewal_info_gets, 3);
    EXPECT_EQ(ca.directory_gets, 1);

    // A directory past its age is fetched again before the next question.
    auto fresh = ca.source(seconds(0));
    ASSERT_TRUE(fresh->Fetch(leaf).has_value());
    ASSERT_TRUE(fresh->Fetch(leaf).has_value());
    EXPECT_EQ(ca.directory_gets, 3);
}

TEST(AcmeRenewalInfoSource, NoRenewalInfoInTheDirectoryIsNoWindow) {
    FakeCa ca;
    ca.offers_renewal_info = false;
    auto info = ca.source()->Fetch(rfc_leaf());
    ASSERT_TRUE(info.has_value()) << info.error().message;
    EXPECT_FALSE(info->has_value());
    EXPECT_EQ(ca.renewal_info_gets, 0);
}

TEST(AcmeRenewalInfoSource, FailuresAreErrorsThatNameTheUrl) {
    FakeCa ca;
    ca.status = 500;
    ca.retry_after = "120";
    ca.body = R"({"type":"urn:ietf:params:acme:error:serverInternal","detail":"busy"})";
    auto source = ca.source();
    const auto before = system_clock::now();
    auto refused = source->Fetch(rfc_leaf());
    ASSERT_FALSE(refused.has_value());
    const Error& e = refused.error();
    EXPECT_NE(e.message.find("500"), std::string::npos) << e.message;
    EXPECT_NE(e.message.find(ca.server->url("/ri/") + kRfcCertId), std::string::npos) << e.message;
    EXPECT_NE(e.message.find("busy"), std::string::npos) << e.message;
    EXPECT_EQ(e.kind, "urn:ietf:params:acme:error:serverInternal");
    ASSERT_TRUE(e.retry_at.has_value());
    EXPECT_GE(*e.retry_at, before + seconds(120));

    {
        std::lock_guard<std::mutex> guard(ca.mu);
        ca.status = 200;
        ca.body = "{\"suggestedWindow\":";
    }
    auto malformed = source->Fetch(rfc_leaf());
    ASSERT_FALSE(malformed.has_value());
    EXPECT_NE(malformed.error().message.find("malformed renewal information"), std::string::npos)
        << malformed.error().message;

    auto no_id = source->Fetch(testing::leaf_pem("01", ""));
    ASSERT_FALSE(no_id.has_value());
    EXPECT_NE(no_id.error().message.find("Authority Key Identifier"), std::string::npos);
}

TEST(AcmeRenewalInfoSource, UnreachableCaIsAnError) {
    std::string url;
    {
        FakeCa gone;  // a port that was just free again
        url = gone.server->url("/dir");
    }
    auto source = RenewalInfoSource::Create(url, {});
    ASSERT_TRUE(source.has_value());
    auto info = (*source)->Fetch(rfc_leaf());
    ASSERT_FALSE(info.has_value());
    EXPECT_NE(info.error().message.find(url), std::string::npos) << info.error().message;
}

}  // namespace
}  // namespace certnook::acme
