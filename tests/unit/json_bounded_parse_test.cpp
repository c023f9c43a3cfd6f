/*
 * Checks a JSON parser that limits nesting depth, with generated texts on both sides of the limit
 * and malformed ones, then compares the error messages for each kind of refusal.
 */
#include "json/bounded_parse.h"

#include <gtest/gtest.h>

namespace certnook::json {
namespace {

std::string nested(size_t depth, const char* open, const char* close) {
    std::string out;
    for (size_t i = 0; i < depth; ++i) out += open;
    for (size_t i = 0; i < depth; ++i) out += close;
    return out;
}

TEST(JsonBoundedParse, NestingIsBoundedOutsideStrings) {
    struct Case {
        std::string text;
        bool ok;
    };
    // The default limit is inclusive: 64 open brackets pass and 65 fail.
    const Case cases[] = {
        {nested(64, "[", "]"), true},
        {nested(65, "[", "]"), false},
        {nested(65, "{\"a\":", "}"), false},
        {nested(200000, "[", "]"), false},
        // Brackets inside strings, escaped quotes included, do not count.
        {"[\"" + std::string(1000, '[') + "\\\"[[\"]", true},
        {"{\"k\":\"\\\\\"}", true},
        {"[1,", false},  // not JSON
        {"", false},
    };
    for (const auto& c : cases) {
        auto j = parse_bounded(c.text);
        EXPECT_EQ(j.has_value(), c.ok) << c.text.substr(0, 60);
    }
    EXPECT_EQ(parse_bounded(nested(65, "[", "]")).error().message,
              "JSON nested deeper than 64 levels");
    EXPECT_EQ(parse_bounded("[1,").error().message, "not JSON");
    // With a limit of 1 the outer array is level 1 and the inner [2] opens level 2, so the text is
    // refused although it is valid JSON.
    EXPECT_EQ(parse_bounded("[1,[2]]", 1).error().message, "JSON nested deeper than 1 levels");
}

}  // namespace
}  // namespace certnook::json
