// What the API refuses in a request head, and who may connect.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "http/client_allow.h"
#include "http/request_checks.h"

namespace certnook::http {
namespace {

TEST(RequestHead, RefusesEveryBodyAndAmbiguousFraming) {
    struct Case {
        const char* what;
        HeaderList headers;
        int status;
    };
    const Case cases[] = {
        {"plain GET", {{"Host", "x"}, {"Accept", "*/*"}}, 0},
        {"empty body announced", {{"Content-Length", "0"}}, 0},
        {"same length twice", {{"Content-Length", "0"}, {"content-length", "00"}}, 400},
        {"a body", {{"Content-Length", "12"}}, 400},
        {"conflicting lengths", {{"Content-Length", "0"}, {"Content-Length", "5"}}, 400},
        {"negative length", {{"Content-Length", "-1"}}, 400},
        {"length with a sign", {{"Content-Length", "+0"}}, 400},
        {"chunked", {{"Transfer-Encoding", "chunked"}}, 400},
        {"any other coding", {{"TRANSFER-ENCODING", "identity"}}, 400},
        {"coding and length", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "0"}}, 400},
        {"space before the colon", {{"Transfer-Encoding ", "chunked"}}, 400},
        {"control byte in a name", {{"X\x01", "y"}}, 400},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_request_head(c.headers, 100, 10, 8192).status, c.status) << c.what;
}

TEST(RequestHead, SizeLimitsNameTheTargetOrTheHead) {
    EXPECT_EQ(check_request_head({}, 8192, 8000, 8192).status, 0);
    EXPECT_EQ(check_request_head({}, 8193, 100, 8192).status, 431);
    EXPECT_EQ(check_request_head({}, 9000, 8193, 8192).status, 414);
}

TEST(ClientAllow, MatchesNetworksOfBothFamilies) {
    auto list = ClientAllowList::Parse(" 127.0.0.0/8, 10.1.2.3 ,2001:db8::/32, ::ffff:192.168.0.0/112");
    ASSERT_TRUE(list) << list.error().message;
    struct Case {
        const char* ip;
        bool allowed;
    };
    const Case cases[] = {
        {"127.9.9.9", true},      {"128.0.0.1", false},        {"10.1.2.3", true},
        {"10.1.2.4", false},      {"2001:db8:ffff::1", true},  {"2001:db9::1", false},
        {"192.168.7.1", true},    {"::ffff:127.0.0.1", true},  {"::1", false},
    };
    for (const auto& c : cases) {
        auto ip = platform::parse_ip(c.ip);
        ASSERT_TRUE(ip) << c.ip;
        EXPECT_EQ(list->allows(*ip), c.allowed) << c.ip;
    }
    EXPECT_TRUE(ClientAllowList().allows(*platform::parse_ip("203.0.113.1")));
}

TEST(ClientAllow, UnusableEntriesAreErrors) {
    for (const char* text : {"", " , ", "10.0.0.0/33", "::/129", "example.com", "10.0.0.1/x",
                             "10.0.0.0/-1", "1.2.3.4.5"})
        EXPECT_FALSE(ClientAllowList::Parse(text)) << text;
}

// A client refused over and over (or a crowd of addresses) gets a bounded number of log lines.
TEST(ClientAllow, RefusalsAreFoldedIntoAtMostOneLinePerAddressAndInterval) {
    using namespace std::chrono_literals;
    const RefusalLog::Clock::time_point t0{};
    RefusalLog log(60s, 2);
    const std::string first_a = "HTTP connection from 10.0.0.1 refused: not in CERTNOOK_API_ALLOW";
    struct Step {
        std::chrono::seconds at;
        const char* address;
        std::vector<std::string> lines;
    };
    const Step steps[] = {
        {0s, "10.0.0.1", {first_a}},
        {1s, "10.0.0.1", {}},
        {59s, "10.0.0.1", {}},
        // The interval is over: the ones folded meanwhile, this one with them.
        {60s, "10.0.0.1",
         {"3 more HTTP connection(s) from 10.0.0.1 refused in the last 60 s: "
          "not in CERTNOOK_API_ALLOW"}},
        {61s, "10.0.0.2", {"HTTP connection from 10.0.0.2 refused: not in CERTNOOK_API_ALLOW"}},
        // The table is full: further addresses are counted together, said after an interval.
        {62s, "10.0.0.3", {}},
        {63s, "10.0.0.4", {}},
        {100s, "10.0.0.2", {}},
        // 10.0.0.1 was quiet for an interval and 10.0.0.2's is over: both leave the table,
        // the count of 10.0.0.2 said, and 10.0.0.5 takes a place.
        {121s, "10.0.0.5",
         {"1 more HTTP connection(s) from 10.0.0.2 refused in the last 60 s: "
          "not in CERTNOOK_API_ALLOW",
          "HTTP connection from 10.0.0.5 refused: not in CERTNOOK_API_ALLOW"}},
        {122s, "10.0.0.6",
         {"2 more HTTP connection(s) from other addresses refused in the last 60 s: "
          "not in CERTNOOK_API_ALLOW",
          "HTTP connection from 10.0.0.6 refused: not in CERTNOOK_API_ALLOW"}},
        {123s, "10.0.0.7", {}},
        // Quiet for an interval with nothing folded: said again as a first refusal.
        {200s, "10.0.0.5",
         {"1 more HTTP connection(s) from other addresses refused in the last 77 s: "
          "not in CERTNOOK_API_ALLOW",
          "HTTP connection from 10.0.0.5 refused: not in CERTNOOK_API_ALLOW"}},
        {201s, "10.0.0.5", {}},
    };
    for (const Step& step : steps)
        EXPECT_EQ(log.refused(step.address, t0 + step.at), step.lines)
            << step.address << " at " << step.at.count() << " s";
    // When the listener stops, what is left is said.
    EXPECT_EQ(log.flush(t0 + 202s),
              (std::vector<std::string>{"1 more HTTP connection(s) from 10.0.0.5 refused in the "
                                        "last 2 s: not in CERTNOOK_API_ALLOW"}));
    EXPECT_TRUE(log.flush(t0 + 203s).empty());
}

}  // namespace
}  // namespace certnook::http
