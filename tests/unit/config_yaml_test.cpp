/*
 * Pins down how configuration YAML is read and written. Most tests feed a text to
 * parse_config_yaml and look at the fields of the AppConfig it yields, or send a config through
 * to_yaml and parse the result again. parse_ok serves the reads that must succeed; the tables of
 * bad documents call the parser directly, because they need its error message. Where an absent
 * value and an empty one must stay apart, the JSON forms are checked beside the YAML.
 */
#include <gtest/gtest.h>

#include "config/json_form.h"
#include "config/yaml_form.h"

namespace certnook::config {
namespace {

// A failed parse is recorded as a non-fatal test failure with the parser's message, and the caller
// gets a default AppConfig, so tests can read fields straight away without a check of their own.
AppConfig parse_ok(const std::string& text) {
    auto parsed = parse_config_yaml(text);
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().message);
    return parsed.value_or(AppConfig{});
}

// A text field takes the scalar as spelled, so 1.50 keeps its last zero and true stays a word. A
// missing value and an unquoted ~ give an empty text, while the quoted 'null' remains the four
// letters.
TEST(ConfigYamlRead, ScalarsOfAnyKindAreTakenAsText) {
    AppConfig c = parse_ok(
        "use: true\n"
        "certdir:\n"
        "provider:\n"
        "    ali:\n"
        "        regionid: 123\n"
        "        apikey: \"123\"\n"
        "        secretkey: ~\n"
        "    cloudflare:\n"
        "        token: 'null'\n"
        "encrypt:\n"
        "    pubkey: 1.50\n");
    EXPECT_EQ(c.Use, "true");
    EXPECT_EQ(c.CertDir, "");
    EXPECT_EQ(c.Provider.Ali.RegionID, "123");
    EXPECT_EQ(c.Provider.Ali.APIKey, "123");
    EXPECT_EQ(c.Provider.Ali.SecretKey, "");
    EXPECT_EQ(c.Provider.CloudFlare.Token, "null");
    EXPECT_EQ(c.Encrypt.PubKey, "1.50");
}

// Keys are compared with their case, so CertDir and Use count as unknown and are skipped, as is
// the mapping under extra. The second document shows that the capital spelling sets nothing even
// when no exact key follows it.
TEST(ConfigYamlRead, KeysAreExactAndUnknownOnesIgnored) {
    AppConfig c = parse_ok("CertDir: elsewhere\ncertdir: cert\nextra: {a: 1}\nUse: x\n");
    EXPECT_EQ(c.CertDir, "cert");
    EXPECT_EQ(c.Use, "");
    AppConfig only_caps = parse_ok("CertDir: elsewhere\n");
    EXPECT_EQ(only_caps.CertDir, "");
}

// Domains is an optional list: without the key it has no value, with [] it holds an empty vector.
// The difference shows in the JSON form as null against [].
TEST(ConfigYamlRead, AbsentAndEmptyListsStayDistinct) {
    EXPECT_FALSE(parse_ok("use: a\n").Domains.has_value());
    AppConfig empty = parse_ok("domains: []\n");
    ASSERT_TRUE(empty.Domains.has_value());
    EXPECT_TRUE(empty.Domains->empty());
    EXPECT_EQ(domains_to_json(parse_ok("use: a\n").Domains, 0), "null");
    EXPECT_EQ(domains_to_json(empty.Domains, 0), "[]");
    EXPECT_FALSE(empty.FindDomain("").has_value());

    // The host list inside an entry follows the same rule: left out, it has no value.
    AppConfig no_host = parse_ok("domains:\n  - name: a\n");
    ASSERT_EQ(no_host.Domains->size(), 1u);
    EXPECT_FALSE((*no_host.Domains)[0].Host.has_value());
}

// Two entries may share a name, since the repeated-key check concerns keys within one mapping. The
// lookup then gives the earlier one, and neither case nor a trailing blank is smoothed over.
TEST(ConfigYamlRead, FindDomainIsExactAndTakesTheFirst) {
    AppConfig c = parse_ok(
        "domains:\n"
        "  - name: a\n    email: first\n    host: [x]\n"
        "  - name: A\n    email: upper\n"
        "  - name: a\n    email: second\n");
    EXPECT_EQ(c.FindDomain("a")->Email, "first");
    EXPECT_EQ(c.FindDomain("A")->Email, "upper");
    EXPECT_FALSE(c.FindDomain("a ").has_value());
}

// The name becomes the suffix of the test's name, so it must be unique and made of letters, digits
// or underscores. message_part is looked for anywhere in the error message.
struct BadDoc {
    const char* name;
    const char* text;
    const char* message_part;
};

class ConfigYamlRejects : public ::testing::TestWithParam<BadDoc> {};

TEST_P(ConfigYamlRejects, WithAClearMessage) {
    auto parsed = parse_config_yaml(GetParam().text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().message.find(GetParam().message_part), std::string::npos)
        << parsed.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ConfigYamlRejects,
    ::testing::Values(
        BadDoc{"HostSingleValue", "domains:\n  - name: a\n    host: example.com\n", "host"},
        BadDoc{"RepeatedTopKey", "use: a\ncertdir: x\nuse: b\n", "\"use\" already defined"},
        BadDoc{"RepeatedNestedKey", "provider:\n  ali:\n    apikey: a\n    apikey: b\n",
               "\"apikey\" already defined"},
        BadDoc{"RepeatedKeyInEntry", "domains:\n  - name: a\n    name: b\n",
               "\"name\" already defined"},
        BadDoc{"ListForText", "use: [a, b]\n", "use"},
        BadDoc{"MappingForText", "certdir: {a: b}\n", "certdir"},
        BadDoc{"TextForMapping", "provider: ali\n", "provider"},
        BadDoc{"DomainsNotAList", "domains: abc\n", "domains"},
        BadDoc{"SyntaxError", "use: [a\n", "yaml: line 2, column 1: did not find expected ','"},
        BadDoc{"SecondDocument", "use: a\n---\nuse: b\n",
               "yaml: line 2, column 1: the configuration file holds more than one document"},
        BadDoc{"UnknownAnchor", "use: *nowhere\n", "line 1, column 6: unknown anchor \"nowhere\""},
        BadDoc{"TopLevelList", "- a\n- b\n", "configuration"}, BadDoc{"EmptyDocument", "", "empty"},
        BadDoc{"OnlyComments", "# nothing here\n", "empty"}),
    [](const auto& test) { return test.param.name; });

struct StyleCase {
    std::string text;
    ScalarStyle style;
};

class YamlScalarStyle : public ::testing::TestWithParam<StyleCase> {};

// Each text is written in the expected style and reads back unchanged.
TEST_P(YamlScalarStyle, IsChosenAndRoundTrips) {
    const StyleCase& c = GetParam();
    // The chosen style is checked on its own first, because a round trip alone would also pass
    // with a needlessly quoted text.
    EXPECT_EQ(scalar_style(c.text), c.style) << c.text;
    AppConfig config;
    config.Use = c.text;
    // The text is placed at several depths, as a top-level value, in fields of a list entry and as
    // an item of the nested host list, since the indentation around it differs and a literal block
    // depends on that.
    config.Domains = std::vector<Domain>{Domain{c.text, c.text, std::vector<std::string>{c.text}}};
    AppConfig back = parse_ok(to_yaml(config).value());
    EXPECT_EQ(back.Use, c.text);
    ASSERT_TRUE(back.Domains && back.Domains->size() == 1);
    EXPECT_EQ((*back.Domains)[0].Name, c.text);
    EXPECT_EQ((*back.Domains)[0].Host, std::vector<std::string>{c.text});
}

using S = ScalarStyle;
// Texts that would read as another type, such as 123, yes or ~, get double quotes, as do the tab
// and the carriage return, which need escapes. Indicators and outer blanks get single quotes, and
// line breaks a literal block. An indicator matters only where YAML would act on it: "a:b", "a#b"
// and "-x" stay plain, but "a: b", "a #b" and "- item" do not. "end\n" and "many\n\n" test that
// the number of final line breaks survives.
INSTANTIATE_TEST_SUITE_P(
    Texts, YamlScalarStyle,
    ::testing::Values(StyleCase{"alidns", S::kPlain}, StyleCase{"example.com", S::kPlain},
                      StyleCase{"a@b.c", S::kPlain}, StyleCase{"中文名称", S::kPlain},
                      StyleCase{"MIIB+/x=", S::kPlain}, StyleCase{"-x", S::kPlain},
                      StyleCase{"a:b", S::kPlain}, StyleCase{"a#b", S::kPlain},
                      StyleCase{"", S::kDoubleQuoted}, StyleCase{"123", S::kDoubleQuoted},
                      StyleCase{"-1.5e3", S::kDoubleQuoted}, StyleCase{"0x1F", S::kDoubleQuoted},
                      StyleCase{"yes", S::kDoubleQuoted}, StyleCase{"Off", S::kDoubleQuoted},
                      StyleCase{"N", S::kDoubleQuoted}, StyleCase{"true", S::kDoubleQuoted},
                      StyleCase{"null", S::kDoubleQuoted}, StyleCase{"~", S::kDoubleQuoted},
                      StyleCase{"2024-01-02", S::kDoubleQuoted},
                      StyleCase{".inf", S::kDoubleQuoted}, StyleCase{"tab\there", S::kDoubleQuoted},
                      StyleCase{"cr\r", S::kDoubleQuoted},
                      StyleCase{"*.example.com", S::kSingleQuoted},
                      StyleCase{" lead", S::kSingleQuoted}, StyleCase{"trail ", S::kSingleQuoted},
                      StyleCase{"a: b", S::kSingleQuoted}, StyleCase{"a #b", S::kSingleQuoted},
                      StyleCase{"it's", S::kPlain}, StyleCase{"'quoted'", S::kSingleQuoted},
                      StyleCase{"&anchor", S::kSingleQuoted}, StyleCase{"- item", S::kSingleQuoted},
                      StyleCase{"-", S::kSingleQuoted}, StyleCase{"@x", S::kSingleQuoted},
                      StyleCase{"key:", S::kSingleQuoted}, StyleCase{"two\nlines", S::kLiteral},
                      StyleCase{"end\n", S::kLiteral}, StyleCase{"many\n\n", S::kLiteral},
                      StyleCase{" indented\nnext", S::kLiteral}));

// A bare "domains:" would be a null in YAML, not an empty list, hence the brackets. The line break
// at the front of the searched text pins the key to the start of a line.
TEST(ConfigYamlWrite, EmptyListsAreWrittenInline) {
    AppConfig c;
    c.Domains = std::vector<Domain>{};
    std::string yaml = to_yaml(c).value();
    EXPECT_NE(yaml.find("\ndomains: []\n"), std::string::npos) << yaml;
    EXPECT_NE(yaml.find("use: \"\"\n"), std::string::npos) << yaml;
}

// The profile key is optional: a file without it reads and writes back byte for byte, one with
// it keeps it after the host list, and the JSON forms show it only when set.
TEST(ConfigYamlProfile, WrittenBackOnlyWhenSet) {
    AppConfig c;
    c.Domains = std::vector<Domain>{Domain{"www", "a@b.c", std::vector<std::string>{"b.c"}}};
    const std::string without = to_yaml(c).value();
    EXPECT_EQ(without.find("profile"), std::string::npos) << without;
    // Write, read and write again must give identical bytes, so loading and saving such a file
    // changes nothing.
    EXPECT_EQ(to_yaml(parse_ok(without)).value(), without);
    EXPECT_EQ(to_json(c, 0).find("Profile"), std::string::npos);

    (*c.Domains)[0].Profile = "tlsserver";
    const std::string with = to_yaml(c).value();
    // The searched text fixes the layout as well: fields of an entry at six blanks, host items at
    // eight, and the profile right after the last host.
    EXPECT_NE(with.find("      host:\n        - b.c\n      profile: tlsserver\n"),
              std::string::npos)
        << with;
    AppConfig back = parse_ok(with);
    EXPECT_EQ((*back.Domains)[0].Profile, "tlsserver");
    EXPECT_EQ(to_yaml(back).value(), with);
    // The closing brace in the searched text shows that Profile is the last member of the entry.
    EXPECT_NE(to_json(c, 0).find(R"("Host":["b.c"],"Profile":"tlsserver"})"), std::string::npos)
        << to_json(c, 0);
}

// The api section: written only when set, read back the same; a word other than the two
// stops the reading with its position, so a typo cannot leave the API open.
TEST(ConfigYamlApi, ClientsModeIsReadCheckedAndWrittenOnlyWhenSet) {
    AppConfig c;
    const std::string without = to_yaml(c).value();
    EXPECT_EQ(without.find("api:"), std::string::npos) << without;
    EXPECT_EQ(parse_ok(without).Api.Clients, "");
    // Unlike the YAML, the JSON form carries the section even while the mode is empty.
    EXPECT_NE(to_json(c, 0).find(R"("Api":{"Clients":""})"), std::string::npos);

    for (const char* mode : {"optional", "required"}) {
        c.Api.Clients = mode;
        const std::string with = to_yaml(c).value();
        // Matching the end of the text also requires the api section to be the last one written.
        EXPECT_TRUE(with.ends_with(std::string("api:\n    clients: ") + mode + "\n")) << with;
        EXPECT_EQ(parse_ok(with).Api.Clients, mode);
    }
    // A section without a value counts as unset, and an unknown key beside clients is skipped as
    // it is at the top level.
    EXPECT_EQ(parse_ok("api:\n").Api.Clients, "");
    EXPECT_EQ(parse_ok("api: {clients: required, other: 1}\n").Api.Clients, "required");
    // The words are matched with their case, so "Required" is refused; it starts in column 14,
    // after four blanks and the nine characters of "clients: ". An unquoted yes is handled as text
    // and quoted back in the message, while a list or a bare word in the wrong place is reported
    // by the shape that was needed.
    struct Bad {
        const char* text;
        const char* message;
    } bad[] = {
        {"api:\n    clients: Required\n",
         "yaml: line 2, column 14: api: clients must be \"optional\" or \"required\", not "
         "\"Required\""},
        {"api:\n  clients: yes\n", "not \"yes\""},
        {"api:\n  clients: [required]\n", "which needs a text"},
        {"api: required\n", "which needs a mapping"},
    };
    for (const Bad& b : bad) {
        auto parsed = parse_config_yaml(b.text);
        ASSERT_FALSE(parsed) << b.text;
        EXPECT_NE(parsed.error().message.find(b.message), std::string::npos)
            << parsed.error().message;
    }
}

}  // namespace
}  // namespace certnook::config
