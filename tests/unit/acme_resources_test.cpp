#include <gtest/gtest.h>

#include "acme/client.h"
#include "acme/resources.h"
#include "fuzz_finding.h"
#include "net/retry_after.h"

namespace certnook::acme {
namespace {

TEST(AcmeResources, ProblemWithSubproblemsNamesEachIdentifier) {
    auto p = parse_problem(R"({
        "type": "urn:ietf:params:acme:error:rejectedIdentifier",
        "detail": "Error creating new order",
        "subproblems": [{"type": "urn:ietf:params:acme:error:rejectedIdentifier",
                         "detail": "name is blocked",
                         "identifier": {"type": "dns", "value": "bad.example"}}]})");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(problem_text(*p),
              "urn:ietf:params:acme:error:rejectedIdentifier :: Error creating new order; "
              "[bad.example] urn:ietf:params:acme:error:rejectedIdentifier :: name is blocked");
    EXPECT_FALSE(parse_problem("<html>bad gateway</html>").has_value());
}

TEST(AcmeResources, DirectoryNeedsItsThreeUrls) {
    auto d = parse_directory(R"({"newNonce":"n","newAccount":"a","newOrder":"o",
                                 "meta":{"termsOfService":"tos"}})");
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->new_order, "o");
    EXPECT_EQ(d->terms_of_service, "tos");
    EXPECT_FALSE(parse_directory(R"({"newNonce":"n","newAccount":"a"})").has_value());
    EXPECT_FALSE(parse_directory("[]").has_value());
}

TEST(AcmeResources, DirectoryRenewalInfoAndProfilesAreOptional) {
    auto plain = parse_directory(R"({"newNonce":"n","newAccount":"a","newOrder":"o",
                                     "meta":{"termsOfService":"tos"}})");
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->renewal_info.has_value());
    EXPECT_FALSE(plain->profiles.has_value());

    auto full = parse_directory(R"({"newNonce":"n","newAccount":"a","newOrder":"o",
        "renewalInfo":"https://ca.test/renewal-info",
        "meta":{"profiles":{"classic":"the default","shortlived":{"odd":"value"}}}})");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->renewal_info, "https://ca.test/renewal-info");
    ASSERT_TRUE(full->profiles.has_value());
    const std::map<std::string, std::string> want{{"classic", "the default"}, {"shortlived", ""}};
    EXPECT_EQ(*full->profiles, want);

    // An empty profile list still says the CA knows profiles and offers none.
    auto none = parse_directory(R"({"newNonce":"n","newAccount":"a","newOrder":"o",
                                    "renewalInfo":7,"meta":{"profiles":{}}})");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->renewal_info.has_value());
    ASSERT_TRUE(none->profiles.has_value());
    EXPECT_TRUE(none->profiles->empty());
}

TEST(AcmeResources, WildcardAuthorizationGetsItsPrefixBack) {
    auto a = parse_authorization(R"({
        "status": "invalid", "wildcard": true,
        "identifier": {"type": "dns", "value": "example.com"},
        "challenges": [{"type": "dns-01", "url": "u", "token": "t", "status": "invalid",
                        "error": {"type": "urn:ietf:params:acme:error:unauthorized",
                                  "detail": "wrong TXT"}}]})",
                                 "authz-url");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->host, "*.example.com");
    ASSERT_NE(a->find("dns-01"), nullptr);
    EXPECT_EQ(a->find("http-01"), nullptr);
    ASSERT_TRUE(a->find("dns-01")->error.has_value());
    EXPECT_EQ(a->find("dns-01")->error->detail, "wrong TXT");
}

TEST(AcmeResources, OrderNeedsStatusAndFinalize) {
    auto o = parse_order(R"({"status":"valid","finalize":"f","certificate":"c",
                             "authorizations":["a1","a2"]})",
                         "order-url");
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->url, "order-url");
    EXPECT_EQ(o->authorizations.size(), 2u);
    EXPECT_EQ(o->certificate, "c");
    EXPECT_FALSE(parse_order(R"({"status":"pending"})", "u").has_value());
}

TEST(AcmeRetryAfter, SecondsAndHttpDates) {
    using namespace std::chrono;
    // 2015-10-21 07:28:00 UTC
    const system_clock::time_point now = sys_days(year(2015) / 10 / 21) + hours(7) + minutes(28);
    struct Case {
        const char* value;
        std::optional<milliseconds> want;
    } cases[] = {
        {"3", seconds(3)},
        {"0", seconds(0)},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:30 GMT", seconds(30)},
        {"Wed, 21 Oct 2015 07:27:00 GMT", seconds(0)},  // already past
        {"Wed, 21 Foo 2015 07:28:30 GMT", std::nullopt},
        {"Wed, 31 Feb 2015 07:28:30 GMT", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:30 UTC", std::nullopt},
        // Long waits are cut to a day; dates outside the clock's range no longer overflow.
        {"86400", hours(24)},
        {"86401", hours(24)},
        {"9223372036854775807", hours(24)},
        {"99999999999999999999", std::nullopt},  // not a number within 64 bits
        {"Thu, 22 Oct 2015 07:28:30 GMT", hours(24)},
        {"Sun, 06 Nov 0000 08:49:37 GMT", seconds(0)},
        {"Sun, 06 Nov 10000 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov -2015 08:49:37 GMT", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(net::parse_retry_after(c.value, now), c.want);
    }
}

// Inputs that overflowed the time arithmetic (found by UBSan while fuzzing).
TEST(AcmeRetryAfter, FuzzFindingsStayWithinADay) {
    using namespace std::chrono;
    const system_clock::time_point now = sys_days(year(2026) / 12 / 15);
    const std::pair<const char*, milliseconds> cases[] = {
        {"retry-after-date-year-2300", hours(24)},
        {"retry-after-date-year-9999", hours(24)},
        {"retry-after-fuzzer-found-year-1013", milliseconds(0)},
        {"retry-after-seconds-overflow", hours(24)},
    };
    for (const auto& [file, want] : cases)
        EXPECT_EQ(net::parse_retry_after(testing_support::fuzz_finding(file), now), want) << file;
}

// Problem documents nested through "subproblems" (and an authorization whose challenge error
// does so) used to be walked recursively until the stack overflowed.
TEST(AcmeResources, DeeplyNestedAnswersAreRefused) {
    std::string problem;
    for (int i = 0; i < 50000; ++i) problem += R"({"type":"t","subproblems":[)";
    problem += "{}";
    for (int i = 0; i < 50000; ++i) problem += "]}";
    auto p = parse_problem(problem);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message,
              "acme: malformed problem document: JSON nested deeper than 64 levels");

    std::string authz = R"({"status":"pending","identifier":{"type":"dns","value":"a.example"},)"
                        R"("challenges":[{"type":"dns-01","error":)" +
                        problem + "}]}";
    auto a = parse_authorization(authz, "https://ca/authz/1");
    ASSERT_FALSE(a.has_value());
    EXPECT_NE(a.error().message.find("nested deeper than 64 levels"), std::string::npos);
}

TEST(AcmeResources, SubproblemsAreReadOneLevelDeep) {
    auto p = parse_problem(
        R"({"type":"urn:ietf:params:acme:error:malformed","detail":"some",)"
        R"("subproblems":[{"type":"urn:x:rejectedIdentifier","detail":"d1",)"
        R"("identifier":{"type":"dns","value":"a.example"},"subproblems":[{"type":"deeper"}]}]})");
    ASSERT_TRUE(p.has_value());
    ASSERT_EQ(p->subproblems.size(), 1u);
    EXPECT_EQ(p->subproblems[0].identifier, "a.example");
    EXPECT_TRUE(p->subproblems[0].subproblems.empty());
    EXPECT_EQ(problem_text(*p),
              "urn:ietf:params:acme:error:malformed :: some; [a.example] urn:x:rejectedIdentifier "
              ":: d1");
}

}  // namespace
}  // namespace certnook::acme
