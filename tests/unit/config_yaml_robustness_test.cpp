// Inputs that once hung or crashed the configuration reader or writer, and the write -> read
// property they broke.
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "config/yaml_form.h"
#include "config/yaml_plain_types.h"
#include "fuzz_finding.h"

namespace certnook::config {
namespace {

using testing_support::fuzz_finding;

struct Refused {
    const char* file;
    const char* message_part;
};

class ConfigReaderFinding : public ::testing::TestWithParam<Refused> {};

// Each used to loop for ever (yaml-cpp 0.7.0's LoadAll) or overflow the stack on a cyclic
// alias; now each is an error with its position.
TEST_P(ConfigReaderFinding, IsRefusedWithItsPosition) {
    auto parsed = parse_config_yaml(fuzz_finding(GetParam().file));
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().message.find(GetParam().message_part), std::string::npos)
        << parsed.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ConfigReaderFinding,
    ::testing::Values(
        Refused{"yaml-cpp-hang-comma", "yaml: line 1, column 1: did not find expected node"},
        Refused{"yaml-cpp-hang-nul-comma-nul", "yaml: byte 0: control characters"},
        Refused{"yaml-reader-cyclic-alias-stack-overflow",
                "yaml: line 2, column 3: alias \"b\" refers to a node that contains it"},
        Refused{"yaml-reader-cyclic-alias-in-unknown-key.yml",
                "yaml: line 2, column 15: alias \"b\" refers to a node that contains it"},
        // Raw control characters are not YAML text (the writer escapes them).
        Refused{"yaml-writer-fuzzer-crash-8617b98b", "control characters are not allowed"}));

// Aliases nesting aliases used to be expanded by the repeated-key check: 10^levels visits.
TEST(ConfigReaderFinding, NestedAliasesAreReadOnce) {
    for (const char* file :
         {"yaml-reader-alias-nesting-7-levels.yml", "yaml-reader-alias-nesting-9-levels.yml"}) {
        auto parsed = parse_config_yaml(fuzz_finding(file));
        ASSERT_TRUE(parsed.has_value()) << file << ": " << parsed.error().message;
        EXPECT_EQ(parsed->Use, "alidns");
    }
    // 10^40 paths through the aliases: only a reader that visits each node once gets here.
    std::string text = "l0: &l0 [x, x]\n";
    for (int i = 1; i <= 40; ++i)
        text += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [*l" +
                std::to_string(i - 1) + ", *l" + std::to_string(i - 1) + "]\n";
    text += "use: a\nl0: again\n";
    auto parsed = parse_config_yaml(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().message.find("line 43, column 1: mapping key \"l0\" already defined"),
              std::string::npos)
        << parsed.error().message;
}

AppConfig with_value_everywhere(const std::string& value) {
    AppConfig c;
    c.Use = c.CertDir = value;
    c.Provider.Ali.SecretKey = c.Provider.CloudFlare.Token = value;
    c.Domains = std::vector<Domain>{Domain{value, value, std::vector<std::string>{value, value}}};
    c.Encrypt.PubKey = value;
    return c;
}

void expect_same(const AppConfig& a, const AppConfig& b) {
    EXPECT_EQ(a.Use, b.Use);
    EXPECT_EQ(a.CertDir, b.CertDir);
    EXPECT_EQ(a.Provider.Ali.RegionID, b.Provider.Ali.RegionID);
    EXPECT_EQ(a.Provider.Ali.APIKey, b.Provider.Ali.APIKey);
    EXPECT_EQ(a.Provider.Ali.SecretKey, b.Provider.Ali.SecretKey);
    EXPECT_EQ(a.Provider.Tencent.SecretId, b.Provider.Tencent.SecretId);
    EXPECT_EQ(a.Provider.Tencent.SecretKey, b.Provider.Tencent.SecretKey);
    EXPECT_EQ(a.Provider.CloudFlare.Token, b.Provider.CloudFlare.Token);
    ASSERT_EQ(a.Domains.has_value(), b.Domains.has_value());
    if (a.Domains) {
        ASSERT_EQ(a.Domains->size(), b.Domains->size());
        for (size_t i = 0; i < a.Domains->size(); ++i) {
            EXPECT_EQ((*a.Domains)[i].Name, (*b.Domains)[i].Name);
            EXPECT_EQ((*a.Domains)[i].Email, (*b.Domains)[i].Email);
            EXPECT_EQ((*a.Domains)[i].Host, (*b.Domains)[i].Host);
        }
    }
    EXPECT_EQ(a.Encrypt.PriKey, b.Encrypt.PriKey);
    EXPECT_EQ(a.Encrypt.PubKey, b.Encrypt.PubKey);
}

// Texts that used to be written so that they read back differently, or crashed the writer's
// "reads as another type" check (a recursive regular expression) with a long run of digits.
TEST(ConfigWriterFinding, ValuesReadBackByteForByte) {
    const std::string crash = fuzz_finding("yaml-writer-fuzzer-crash-8617b98b");
    const std::string values[] = {
        crash.substr(5, crash.size() - 6),  // the "use" value: BEL, 0x02 and NUL bytes
        fuzz_finding("yaml-writer-leading-empty-line"),
        fuzz_finding("yaml-writer-only-linefeeds"),
        fuzz_finding("yaml-writer-regex-20000-digits"),
        std::string(50000, '1') + "x",
        "-" + std::string(50000, '9'),
    };
    for (const std::string& v : values) {
        SCOPED_TRACE(::testing::PrintToString(v.substr(0, 40)));
        AppConfig c = with_value_everywhere(v);
        auto text = to_yaml(c);
        ASSERT_TRUE(text.has_value());
        auto back = parse_config_yaml(*text);
        ASSERT_TRUE(back.has_value()) << back.error().message << "\n" << *text;
        expect_same(*back, c);
    }
}

// Pieces that make YAML writers stumble: indicators, blanks, breaks of every kind, escapes,
// number and date look-alikes, multi-byte characters.
// clang-format off
const std::string kPieces[] = {
    "a", "Z", "0", "1", "9", ".", "-", "+", "_", ":", " ", "  ", "#", "'", "\"", "\\", "\n",
    "\n\n", "\t", "\r", "\x07", std::string("\0", 1), "\x1b", "\x7f", "*", "&", "!", "|",
    ">", "%", "@", "`", "?", ",", "[", "]", "{", "}", "~", "---", "...", "yes", "null", "e",
    "x", "0x", "2024-01-02", "12:30:00", "é", "中文", "\xc2\x85", "\xc2\x9f", "\xe2\x80\xa8",
    "\xef\xbb\xbf", "\xef\xbf\xbe", "\xf0\x9f\x94\x92", "<<", "=",
};
// clang-format on

std::string random_text(std::mt19937& rng) {
    std::uniform_int_distribution<size_t> count(0, 6), pick(0, std::size(kPieces) - 1);
    std::string out;
    for (size_t n = count(rng); n > 0; --n) out += kPieces[pick(rng)];
    return out;
}

// For every record with UTF-8 texts, write -> read gives the same record.
TEST(ConfigYamlRoundTrip, RandomRecordsReadBackTheSame) {
    std::mt19937 rng(20261215);
    for (int round = 0; round < 3000; ++round) {
        AppConfig c;
        for (std::string* f : {&c.Use, &c.CertDir, &c.Provider.Ali.RegionID, &c.Provider.Ali.APIKey,
                               &c.Provider.Ali.SecretKey, &c.Provider.Tencent.SecretId,
                               &c.Provider.Tencent.SecretKey, &c.Provider.CloudFlare.Token,
                               &c.Encrypt.PriKey, &c.Encrypt.PubKey})
            *f = random_text(rng);
        if (round % 3 != 0) {
            c.Domains.emplace();
            for (int d = round % 3; d > 0; --d) {
                Domain dom{random_text(rng), random_text(rng), std::nullopt};
                if (round % 2 == 0) dom.Host = std::vector<std::string>{random_text(rng)};
                c.Domains->push_back(dom);
            }
        }
        auto text = to_yaml(c);
        ASSERT_TRUE(text.has_value()) << text.error().message;
        auto back = parse_config_yaml(*text);
        ASSERT_TRUE(back.has_value()) << back.error().message << "\n" << *text;
        SCOPED_TRACE(*text);
        expect_same(*back, c);
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(ConfigYamlRoundTrip, TextsThatAreNotUtf8AreRefused) {
    AppConfig c;
    c.Domains = std::vector<Domain>{Domain{"a", "b", std::vector<std::string>{"ok", "\xff"}}};
    auto text = to_yaml(c);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, "yaml: the value of \"host\" is not UTF-8 text");
}

// The scanner that replaced the regular expressions agrees with them on every short text
// (short enough for std::regex's recursion).
TEST(YamlPlainTypes, AgreeWithTheRegularForms) {
    static const std::regex kNumber(
        R"(^[-+]?(0b[01_]+|0o?[0-7_]+|0x[0-9a-fA-F_]+|[0-9][0-9_]*)$)"
        R"(|^[-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?$)"
        R"(|^[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?$)");
    static const std::regex kTime(
        R"(^[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt ]|[ \t]+)?([0-9]{1,2}:[0-9]{2}:[0-9]{2}.*)?$)");
    const std::string alphabet = "0123456789-+._:eEbxoTt \tafz\n";
    std::mt19937 rng(7);
    std::uniform_int_distribution<size_t> len(1, 14), pick(0, alphabet.size() - 1);
    std::vector<std::string> texts = {"2024-1-12:00:00",
                                      "2024-01-02",
                                      "2024-01-02 ",
                                      "2024-1-1T1:00:00Z",
                                      "1:5",
                                      "1:75",
                                      "0o17",
                                      "0x_",
                                      "+.5e3"};
    for (int i = 0; i < 40000; ++i) {
        std::string t;
        for (size_t n = len(rng); n > 0; --n) t += alphabet[pick(rng)];
        // Dates need their shape to come up at all.
        if (i % 4 == 0) t = "2024-" + t;
        texts.push_back(t);
    }
    for (const std::string& t : texts) {
        bool want = std::regex_match(t, kNumber) || std::regex_match(t, kTime);
        ASSERT_EQ(reads_as_other_type(t), want) << ::testing::PrintToString(t);
    }
}

}  // namespace
}  // namespace certnook::config
