#include <gtest/gtest.h>

#include "base/strings.h"
#include "fetch/fetch_options.h"

namespace certnook::fetch {
namespace {

TEST(FetchOptions, FormsAndPlacement) {
    struct Case {
        std::vector<std::string> args;
        std::string servers, name, dir, refresh, pubkey;  // servers joined by ","
        bool list;
        long long every;
    };
    // clang-format off
    const Case cases[] = {
        {{"http://h:10000", "www", "d", "--pubkey", "K"}, "http://h:10000", "www", "d", "", "K",
         false, 0},
        {{"--pubkey", "K", "h:10000/", "www", "d"}, "http://h:10000", "www", "d", "", "K",
         false, 0},
        {{"h:1", "--pubkey=K", "www", "--every", "1h", "d"}, "http://h:1", "www", "d", "", "K",
         false, 3600},
        {{"h:1", "--refresh", "www"}, "http://h:1", "", "", "www", "", false, 0},
        {{"--list", "h:1", "--pubkey-file", "f"}, "http://h:1", "", "", "", "", true, 0},
        // After "--" a word that looks like an option is a positional one.
        {{"h:1", "--", "-odd-name", "d"}, "http://h:1", "-odd-name", "d", "", "", false, 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        auto o = ParseFetchOptions(c.args);
        ASSERT_TRUE(o) << o.error().message;
        EXPECT_EQ(join(o->servers, ","), c.servers);
        EXPECT_EQ(o->name, c.name);
        EXPECT_EQ(o->dir, c.dir);
        EXPECT_EQ(o->refresh, c.refresh);
        EXPECT_EQ(o->pubkey, c.pubkey);
        EXPECT_EQ(o->list, c.list);
        EXPECT_EQ(o->every_seconds, c.every);
    }
}

TEST(FetchOptions, UnusableLinesSayWhy) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{}, "the service's address is missing"},
        {{"h:1"}, "nothing to do"},
        {{"h:1", "www"}, "NAME and DIR go together"},
        {{"h:1", "www", "d", "extra"}, "unexpected argument extra"},
        {{"h:1", "www", "d", "--pubkey"}, "--pubkey needs a value"},
        {{"h:1", "www", "d", "--bogus"}, "unknown option --bogus"},
        {{"h:1", "--list", "www", "d"}, "--list takes no NAME DIR"},
        {{"h:1", "--refresh", "www", "--every", "1m"},
         "--every, --on-change and --force need NAME DIR"},
        {{"h:1", "--list", "--force"}, "--every, --on-change and --force need NAME DIR"},
    };
    for (const auto& c : cases) {
        auto o = ParseFetchOptions(c.args);
        ASSERT_FALSE(o) << c.message;
        EXPECT_NE(o.error().message.find(c.message), std::string::npos) << o.error().message;
    }
}

// SERVER may list several instances; each address is read as a single one is.
TEST(FetchOptions, ServerAddresses) {
    const std::pair<const char*, std::vector<std::string>> good[] = {
        {"h:10000", {"http://h:10000"}},
        {"https://h/", {"https://h"}},
        {"http://h:1/prefix//", {"http://h:1/prefix"}},
        {"[::1]:10000", {"http://[::1]:10000"}},
        {"a:1,http://b:2,https://c", {"http://a:1", "http://b:2", "https://c"}},
        // Same host, other port or scheme: other instances.
        {"h:1,h:2,https://h:1", {"http://h:1", "http://h:2", "https://h:1"}},
    };
    for (const auto& [word, servers] : good) {
        auto o = ParseFetchOptions({word, "--list"});
        ASSERT_TRUE(o) << word << ": " << o.error().message;
        EXPECT_EQ(o->servers, servers) << word;
    }
    const std::pair<const char*, const char*> bad[] = {
        {"", "address 1 of SERVER is empty"},
        {"a:1,,b:2", "address 2 of SERVER is empty"},
        {"a:1,", "address 2 of SERVER is empty"},
        {",a:1", "address 1 of SERVER is empty"},
        {"a:1,http://a:1/", "http://a:1 is given twice in SERVER"},
        {"a:1,ftp://b", "unusable address \"ftp://b\": want an http:// or https:// URL"},
        {"a:1,b:99999", "unusable address \"b:99999\": the port is a number from 1 to 65535"},
        {"a:1,b:x", "unusable address \"b:x\": the port"},
        {"http://:1", "unusable address \"http://:1\": no host"},
        {"a:1, b:2", "unusable address \" b:2\": a host name"},
        {"a:1,user:secret@b:1", "address 2 of SERVER holds a user name"},
        {"a:1/x?y=1", "unusable address \"a:1/x?y=1\": want no query"},
    };
    for (const auto& [word, message] : bad) {
        auto o = ParseFetchOptions({word, "--list"});
        ASSERT_FALSE(o) << word;
        EXPECT_NE(o.error().message.find(message), std::string::npos) << o.error().message;
        EXPECT_EQ(o.error().message.find("secret"), std::string::npos) << o.error().message;
    }
}

TEST(FetchOptions, Durations) {
    const std::pair<const char*, long long> good[] = {
        {"90", 90}, {"90s", 90}, {"15m", 900}, {"12h", 43200}, {"1d", 86400}};
    for (const auto& [text, seconds] : good) {
        auto d = ParseDuration(text);
        ASSERT_TRUE(d) << text;
        EXPECT_EQ(*d, seconds) << text;
    }
    for (const char* bad : {"", "0", "-5m", "1.5h", "h", "10x", "1 h", "+3s", "999999d"})
        EXPECT_FALSE(ParseDuration(bad)) << bad;
}

}  // namespace
}  // namespace certnook::fetch
