#include <gtest/gtest.h>

#include "fetch/fetch_options.h"

namespace certnook::fetch {
namespace {

TEST(FetchOptions, FormsAndPlacement) {
    struct Case {
        std::vector<std::string> args;
        std::string server, name, dir, refresh, pubkey;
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
        EXPECT_EQ(o->server, c.server);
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
