/*
 * Pins the exact text of a request log line and the answers of the route lookup. The log tests go
 * from the parts, durations and escaping, to the whole line built from a RequestRecord, and then
 * to methods holding control bytes, some of them read from kept fuzzing inputs. The last test runs
 * method and path pairs through match_route.
 */
#include "http/request_log.h"

#include <gtest/gtest.h>

#include "fuzz_finding.h"
#include "http/route_table.h"

namespace certnook::http {
namespace {

TEST(RequestLog, DurationText) {
    // The unit is the largest that leaves at least 1 before the point, and trailing zeros of the
    // fraction are dropped: 1500000 ns is 1.5ms, 2000001000 ns is 2.000001s.
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "0ns"},
        {999, "999ns"},
        {1000, "1µs"},
        {1500, "1.5µs"},
        {123456, "123.456µs"},
        {1500000, "1.5ms"},
        {1234567, "1.234567ms"},
        {2000000000, "2s"},
        {2000001000, "2.000001s"},
        {59999999999, "59.999999999s"},
        {65500000000, "1m5s"},  // cut to whole seconds from a minute on
        {3723900000000, "1h2m3s"},
    };
    for (const auto& [ns, text] : cases) EXPECT_EQ(duration_text(ns), text) << ns;
}

TEST(RequestLog, QuotesWithEscapes) {
    // The input with a zero byte is built with its length, 6, because a plain literal would end
    // before that byte.
    const std::pair<std::string, std::string> cases[] = {
        {"/api/v1/cert?name=a", "\"/api/v1/cert?name=a\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"x\ny\r\t", "\"x\\ny\\r\\t\""},
        {std::string("\x1b[31m\0", 6), "\"\\x1b[31m\\x00\""},
        {"\xff\x7f", "\"\\xff\\x7f\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(quote_for_log(in), out);
}

TEST(RequestLog, LineLayout) {
    RequestRecord r{{2026, 3, 4, 5, 6, 7}, 404, 1500000, "10.0.0.1", "POST", "/x?token=ab"};
    EXPECT_EQ(request_log_line(r, false),
              "[CERTNOOK] 2026/03/04 - 05:06:07 | 404 |         1.5ms |        10.0.0.1 |"
              " POST     \"/x?token=ab\" -\n");
    // The verified client goes last, escaped like the rest.
    r.client_name = "web1";
    EXPECT_TRUE(request_log_line(r, false).ends_with("\"/x?token=ab\" web1\n"));
    r.client_name = "w\x1b]0;x";
    EXPECT_TRUE(request_log_line(r, false).ends_with("\"/x?token=ab\" w\\x1b]0;x\n"));
    r.client_name = "-";
    // Characters, not bytes, set the width of "µs" durations.
    r.nanoseconds = 1500;
    // "1.5µs" is 5 characters but 6 bytes in UTF-8, so padding by bytes would leave one space
    // fewer than "1.5ms" gets above.
    EXPECT_NE(request_log_line(r, false).find("|         1.5µs |"), std::string::npos);
    std::string coloured = request_log_line(r, true);
    EXPECT_NE(coloured.find("\033[90;43m 404 \033[0m"), std::string::npos);
    EXPECT_NE(coloured.find("\033[97;46m POST    \033[0m"), std::string::npos);
}

// Methods as sent by a peer (from fuzzing): their control bytes used to reach the log raw.
TEST(RequestLog, MethodIsEscapedLikeThePath) {
    for (const char* file :
         {"request-log-escape-sequence-in-method", "request-log-raw-method-fuzzer-found"}) {
        // A file that cannot be read records a failure and yields an empty string, so the loop
        // still goes on.
        std::string request = testing_support::fuzz_finding(file);
        std::string method = request.substr(0, request.find(' '));
        RequestRecord r{{2026, 3, 4, 5, 6, 7}, 404, 1000, "127.0.0.1", method, "/x"};
        for (bool colour : {false, true}) {
            std::string line = request_log_line(r, colour);
            std::string_view fields(line);
            fields.remove_suffix(1);  // the line feed
            // The byte is taken as unsigned because one of 0x80 or more in a signed char would be
            // negative and count as below 0x20.
            for (unsigned char c : fields) {
                if (c < 0x20 || c == 0x7f) {
                    // With colour on, ESC is let through because the line's own colour sequences
                    // contain it; the search for the escaped method below covers what this leaves
                    // open.
                    EXPECT_TRUE(colour && c == 0x1b) << file << ": raw byte " << int(c);
                }
            }
            EXPECT_NE(line.find(escape_for_log(method)), std::string::npos) << file;
        }
    }
    // Escaped, this method is 11 characters, more than the 7 it is padded to, so just the two
    // fixed spaces follow it. POST above has three of padding and the same two.
    RequestRecord r{{2026, 3, 4, 5, 6, 7}, 404, 1000, "127.0.0.1", "G\x1b[31mET", "/x"};
    EXPECT_NE(request_log_line(r, false).find("| G\\x1b[31mET  \"/x\" -\n"), std::string::npos)
        << request_log_line(r, false);
}

TEST(RouteTable, MatchesOnlyGetOfTheThreePaths) {
    struct Case {
        const char* method;
        const char* path;
        RouteMatch::Kind kind;
        std::string_view redirect;
    };
    // One trailing slash on a known path redirects to the path without it. Two slashes, other
    // letter case or another method give kNotFound and an empty redirect.
    const Case cases[] = {
        {"GET", "/api/v1/cert", RouteMatch::kHandler, ""},
        {"GET", "/api/v1/domain/list", RouteMatch::kHandler, ""},
        {"GET", "/api/v1/refresh", RouteMatch::kHandler, ""},
        {"GET", "/api/v1/cert/", RouteMatch::kRedirect, "/api/v1/cert"},
        {"GET", "/api/v1/domain/list/", RouteMatch::kRedirect, "/api/v1/domain/list"},
        {"GET", "/api/v1/cert//", RouteMatch::kNotFound, ""},
        {"GET", "/API/v1/cert", RouteMatch::kNotFound, ""},
        {"GET", "/", RouteMatch::kNotFound, ""},
        {"GET", "/api/v1/domain", RouteMatch::kNotFound, ""},
        {"HEAD", "/api/v1/domain/list", RouteMatch::kNotFound, ""},
        {"POST", "/api/v1/cert", RouteMatch::kNotFound, ""},
        {"POST", "/api/v1/cert/", RouteMatch::kNotFound, ""},
    };
    for (const auto& c : cases) {
        RouteMatch m = match_route(c.method, c.path);
        EXPECT_EQ(m.kind, c.kind) << c.method << " " << c.path;
        EXPECT_EQ(m.redirect_to, c.redirect) << c.path;
    }
}

}  // namespace
}  // namespace certnook::http
