#include <gtest/gtest.h>

#include "base/strings.h"
#include "fetch/fetch_options.h"
#include "support/scoped_env.h"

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

TEST(FetchOptions, Keygen) {
    auto o = ParseFetchOptions({"keygen", "client.pem"});
    ASSERT_TRUE(o) << o.error().message;
    EXPECT_EQ(o->keygen_file, "client.pem");
    EXPECT_TRUE(o->servers.empty());
    // A file name after "--" may look like an option.
    o = ParseFetchOptions({"keygen", "--", "-k.pem"});
    ASSERT_TRUE(o) << o.error().message;
    EXPECT_EQ(o->keygen_file, "-k.pem");

    const std::pair<std::vector<std::string>, const char*> bad[] = {
        {{"keygen"}, "keygen takes one FILE"},
        {{"keygen", "a", "b"}, "keygen takes one FILE"},
        {{"keygen", "k.pem", "--client", "web1"}, "keygen takes no options"},
        {{"keygen", "k.pem", "--pubkey", "K"}, "keygen takes no options"},
        {{"--list", "keygen", "k.pem"}, "keygen takes no options"},
    };
    for (const auto& [args, message] : bad) {
        auto refused = ParseFetchOptions(args);
        ASSERT_FALSE(refused) << join(args, " ");
        EXPECT_NE(refused.error().message.find(message), std::string::npos)
            << refused.error().message;
    }
}

// The client and its key: options and environment, each option over its own variable, both or
// neither in the end.
TEST(FetchOptions, ClientAndKeyFile) {
    struct Case {
        const char* label;
        std::vector<std::string> extra;           // after "h:1 www d"
        const char* env_client;                   // nullptr: unset
        const char* env_key;                      // nullptr: unset
        std::string client, key_file, message;    // message: the error, else empty
    };
    // clang-format off
    const Case cases[] = {
        {"neither", {}, nullptr, nullptr, "", "", ""},
        {"options", {"--client", "web1", "--key-file", "k.pem"}, nullptr, nullptr,
         "web1", "k.pem", ""},
        {"option=value", {"--client=web1", "--key-file=k.pem"}, nullptr, nullptr,
         "web1", "k.pem", ""},
        {"environment", {}, "web1", "k.pem", "web1", "k.pem", ""},
        {"options override the environment", {"--client", "web2", "--key-file", "o.pem"},
         "web1", "k.pem", "web2", "o.pem", ""},
        {"one option, the other from the environment", {"--client", "web2"}, nullptr, "k.pem",
         "web2", "k.pem", ""},
        {"client alone", {"--client", "web1"}, nullptr, nullptr, "", "",
         "client web1 needs its private key: --key-file FILE (or CERTNOOK_FETCH_KEY_FILE)"},
        {"key file alone", {"--key-file", "k.pem"}, nullptr, nullptr, "", "",
         "the key file k.pem needs the client's name: --client NAME (or CERTNOOK_FETCH_CLIENT)"},
        {"client alone, from the environment", {}, "web1", nullptr, "", "",
         "client web1 needs its private key"},
        {"empty variables are unset", {}, "", "", "", "", ""},
        {"an upper-case name", {"--client", "Web1", "--key-file", "k.pem"}, nullptr, nullptr,
         "", "", "\"Web1\" is not a client name"},
        {"a name with a slash", {"--client", "a/b", "--key-file", "k.pem"}, nullptr, nullptr,
         "", "", "\"a/b\" is not a client name"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing_support::ScopedEnv env;
        for (auto [name, value] : {std::pair{"CERTNOOK_FETCH_CLIENT", c.env_client},
                                   std::pair{"CERTNOOK_FETCH_KEY_FILE", c.env_key}}) {
            if (value)
                env.set(name, value);
            else
                env.unset(name);
        }
        std::vector<std::string> args = {"h:1", "www", "d"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto o = ParseFetchOptions(args);
        ASSERT_TRUE(o) << o.error().message;
        auto resolved = ResolveClient(*o);
        if (!c.message.empty()) {
            ASSERT_FALSE(resolved);
            EXPECT_NE(resolved.error().message.find(c.message), std::string::npos)
                << resolved.error().message;
            continue;
        }
        ASSERT_TRUE(resolved) << resolved.error().message;
        EXPECT_EQ(o->client, c.client);
        EXPECT_EQ(o->key_file, c.key_file);
    }
}

// A signature covers the path as sent: a server path the HTTP client would change (escape,
// fold) is refused up front instead of answered 401 by the service.
TEST(FetchOptions, SignedServerPaths) {
    testing_support::ScopedEnv env;
    env.unset("CERTNOOK_FETCH_CLIENT");
    env.unset("CERTNOOK_FETCH_KEY_FILE");
    auto resolve = [](const std::string& server) -> Status {
        auto o = ParseFetchOptions({server, "--list", "--client", "web1", "--key-file", "k"});
        if (!o) return std::unexpected(o.error());
        return ResolveClient(*o);
    };
    for (const char* good : {"h:1", "h:1/certs", "h:1/a%20b/c", "h:1/~u/x;y=1/:+$!*'()=&",
                             "h:1/a..b/.c", "a:1,h:1/p%2F"}) {
        auto r = resolve(good);
        EXPECT_TRUE(r) << good << ": " << r.error().message;
    }
    const std::pair<const char*, const char*> bad[] = {
        {"h:1/a/../b", "address 1 of SERVER cannot be signed for: its path holds a \".\" or"},
        {"h:1/./b", "\".\" or \"..\" segment"},
        {"a:1,h:1/x/%2e%2E", "address 2 of SERVER cannot be signed for"},
        {"h:1/a%2", "starts no escape"},
        {"h:1/a%zz", "starts no escape"},
        {"h:1/caf\xc3\xa9", "a character that is sent escaped"},
        {"h:1/a\"b", "a character that is sent escaped"},
    };
    for (const auto& [server, message] : bad) {
        auto r = resolve(server);
        ASSERT_FALSE(r) << server;
        EXPECT_NE(r.error().message.find(message), std::string::npos) << r.error().message;
    }
    // Unsigned, such paths go as they always did.
    auto o = ParseFetchOptions({"h:1/a/../b", "--list"});
    ASSERT_TRUE(o);
    EXPECT_TRUE(ResolveClient(*o));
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
