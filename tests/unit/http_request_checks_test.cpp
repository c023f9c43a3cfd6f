// What the API refuses in a request head, and who may connect.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace certnook::http
