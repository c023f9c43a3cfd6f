/*
 * Checks JSON output: string quoting through a table of inputs and expected texts, then whole
 * documents built by chained writer calls in compact and indented form.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

namespace certnook::json {
namespace {

struct EscapeCase {
    std::string input;
    std::string expected;
};

class JsonEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscape, WritesHtmlSafeJson) {
    EXPECT_EQ(quote(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Strings, JsonEscape,
    ::testing::Values(
        EscapeCase{"plain", "\"plain\""}, EscapeCase{"a<b>c&d", "\"a\\u003cb\\u003ec\\u0026d\""},
        EscapeCase{"q\"b\\", "\"q\\\"b\\\\\""}, EscapeCase{"\n\r\t", "\"\\n\\r\\t\""},
        EscapeCase{std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
        EscapeCase{std::string("nul\0x", 5), "\"nul\\u0000x\""},
        EscapeCase{"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
        EscapeCase{"中文 é", "\"中文 é\""}, EscapeCase{"bad\xff\xfe", "\"bad\\ufffd\\ufffd\""},
        // truncated 3-byte sequence, overlong encoding, UTF-16 surrogate
        EscapeCase{"x\xe4\xb8", "\"x\\ufffd\\ufffd\""},
        EscapeCase{"\xc0\xaf", "\"\\ufffd\\ufffd\""},
        EscapeCase{"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""}, EscapeCase{"\x7f/", "\"\x7f/\""}));

TEST(JsonWriter, CompactKeepsMemberOrderAndNullVersusEmpty) {
    // A list without a value is written as null and an empty one as []. The 30-digit number
    // exceeds a 64-bit integer, so raw_number must copy its digits unchanged.
    Writer w;
    w.begin_object()
        .member("Z", "1")
        .key("A")
        .string_list(std::nullopt)
        .key("E")
        .string_list(std::vector<std::string>{})
        .key("L")
        .string_list(std::vector<std::string>{"x", "y"})
        .key("N")
        .raw_number("123456789012345678901234567890")
        .key("B")
        .boolean(false)
        .key("O")
        .begin_object()
        .end_object()
        .end_object();
    EXPECT_EQ(w.str(),
              R"({"Z":"1","A":null,"E":[],"L":["x","y"],"N":123456789012345678901234567890,)"
              R"("B":false,"O":{}})");
}

TEST(JsonWriter, IndentedFourSpacesLikeDump) {
    Writer w(4);
    w.begin_object()
        .member("Name", "a")
        .key("Host")
        .string_list(std::vector<std::string>{"h1", "h2"})
        .key("Empty")
        .string_list(std::vector<std::string>{})
        .key("List")
        .begin_array()
        .begin_object()
        .member("K", "v")
        .end_object()
        .end_array()
        .end_object();
    // Each level adds four spaces, so K, inside an object in an array in the outer object, stands
    // at twelve. An empty list stays on one line.
    EXPECT_EQ(w.str(),
              "{\n"
              "    \"Name\": \"a\",\n"
              "    \"Host\": [\n"
              "        \"h1\",\n"
              "        \"h2\"\n"
              "    ],\n"
              "    \"Empty\": [],\n"
              "    \"List\": [\n"
              "        {\n"
              "            \"K\": \"v\"\n"
              "        }\n"
              "    ]\n"
              "}");
}

}  // namespace
}  // namespace certnook::json
