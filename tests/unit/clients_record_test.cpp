#include "clients/client_record.h"

#include <gtest/gtest.h>

#include "clients/client_key.h"
#include "clients_test_support.h"
#include "crypto/encoding.h"

namespace certnook::clients {
namespace {

using namespace std::chrono;

const sys_seconds kNoon{sys_days{2026y / December / 15} + hours(12)};

std::string raw_key(char fill) {
    // Real points: keys made from fixed bytes may not be.
    static const std::string a = *crypto::base64_decode("JrQLj5P/89iXES9+vFgrIy29clF9CC/oPPsw3c5D0bs=");
    static const std::string b = SigningKey::Generate()->public_raw();
    return fill == 'a' ? a : b;
}

TEST(ClientRecord, ValidNames) {
    for (const char* good : {"a", "web1", "0", "web-1.example_x",
                             "abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0"}) {
        EXPECT_TRUE(valid_client_name(good)) << good;
    }
    for (const char* bad :
         {"", "Web1", "-web", ".web", "_web", "web 1", "web/1", "web1\n", "wéb",
          "abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz01", "a:b", "a*"}) {
        EXPECT_FALSE(valid_client_name(bad)) << bad;
    }
}

TEST(ClientScope, PatternChecks) {
    for (const char* good : {"www", "shop-*", "*", "?", "a*b?c", "www.example.com", "证书", "a..b"})
        EXPECT_TRUE(check_scope_pattern(good)) << good;
    struct Case {
        std::string pattern;
        const char* says;
    } cases[] = {
        {"", "empty"},
        {std::string(256, 'a'), "255"},
        {"www/", "path separator"},
        {"../x", "path separator"},
        {"a\\*", "path separator"},
        {"[ab]", "bracket"},
        {"a]", "bracket"},
        {"a b", "space"},
        {"a\tb", "control"},
        {std::string("a\0b", 3), "control"},
        {"a\x7f", "control"},
        {"..", "names no entry"},
        {".", "names no entry"},
        {"\xff\xfe", "UTF-8"},
    };
    for (const auto& c : cases) {
        auto st = check_scope_pattern(c.pattern);
        ASSERT_FALSE(st) << c.pattern;
        EXPECT_NE(st.error().message.find(c.says), std::string::npos) << st.error().message;
    }
    EXPECT_TRUE(check_scope_pattern(std::string(255, 'a')));
}

TEST(ClientScope, Matching) {
    struct Case {
        const char* pattern;
        const char* entry;
        bool matches;
    } cases[] = {
        {"www", "www", true},
        {"www", "WWW", false},  // case-sensitive
        {"www", "www/", false},
        {"www", "www ", false},
        {"www", "ww", false},
        {"www", "wwww", false},
        {"*", "anything.at-all", true},
        {"*", "", true},
        {"shop-*", "shop-", true},
        {"shop-*", "shop-eu", true},
        {"shop-*", "Shop-eu", false},
        {"shop-*", "shop", false},
        {"shop-*", "xshop-eu", false},
        {"*-eu", "shop-eu", true},
        {"*-eu", "shop-eu2", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"a?c", "abbc", false},
        {"a?c", "aéc", true},  // one character, two bytes
        {"??", "é", false},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
        {"a*b*c", "abc", true},
        {"**", "x", true},
        {"*?", "", false},
        {"*a", "bbba", true},
        {"*ab", "aab", true},
        {"*ab*", "xaaby", true},
        {"a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scope_matches(c.pattern, c.entry), c.matches) << c.pattern << " ~ " << c.entry;
}

TEST(ClientScope, LongInputsDoNotBacktrackExponentially) {
    // A naive recursive matcher takes ages here; the iterative one is quadratic at worst.
    std::string pattern;
    for (int i = 0; i < 60; ++i) pattern += "a*";
    pattern += "b";
    const std::string entry(100000, 'a');
    EXPECT_FALSE(scope_matches(pattern, entry));
    EXPECT_TRUE(scope_matches(pattern, entry + "b"));
}

TEST(ClientRecord, InScopeTakesAnyPatternAndNeverTheEmptyName) {
    ClientRecord r;
    r.entries = {"www", "shop-*"};
    EXPECT_TRUE(r.in_scope("www"));
    EXPECT_TRUE(r.in_scope("shop-eu"));
    EXPECT_FALSE(r.in_scope("mail"));
    EXPECT_FALSE(r.in_scope("www2"));
    r.entries = {"*"};
    EXPECT_TRUE(r.in_scope("mail"));
    EXPECT_FALSE(r.in_scope(""));
    r.entries = {};
    EXPECT_FALSE(r.in_scope("www"));
}

ClientRecord sample() {
    ClientRecord r;
    r.name = "web1";
    r.keys = {raw_key('a'), raw_key('b')};
    r.entries = {"www", "shop-*"};
    r.refresh = true;
    r.expires = kNoon + days(30);
    r.created = kNoon - days(1);
    r.updated = kNoon;
    return r;
}

TEST(ClientRecord, JsonRoundTrip) {
    for (bool with_expiry : {true, false}) {
        ClientRecord r = sample();
        if (!with_expiry) {
            r.expires.reset();
            r.keys.pop_back();
            r.refresh = false;
        }
        const std::string text = client_record_json(r);
        auto back = parse_client_record(text);
        ASSERT_TRUE(back) << back.error().message << "\n" << text;
        EXPECT_EQ(back->name, r.name);
        EXPECT_EQ(back->keys, r.keys);
        EXPECT_EQ(back->entries, r.entries);
        EXPECT_EQ(back->refresh, r.refresh);
        EXPECT_EQ(back->expires, r.expires);
        EXPECT_EQ(back->created, r.created);
        EXPECT_EQ(back->updated, r.updated);
        EXPECT_EQ(client_record_json(*back), text);
    }
    EXPECT_EQ(client_record_json(sample()),
              "{\"name\":\"web1\",\"keys\":[\"" + testing_support::kRfcPublicLine + "\",\"" +
                  format_public_key(raw_key('b')) +
                  "\"],\"entries\":[\"www\",\"shop-*\"],\"refresh\":true,"
                  "\"expires\":\"2027-01-14T12:00:00Z\",\"created\":\"2026-12-14T12:00:00Z\","
                  "\"updated\":\"2026-12-15T12:00:00Z\"}\n");
}

TEST(ClientRecord, ExpiryIsInclusiveOfItsSecond) {
    ClientRecord r = sample();
    EXPECT_FALSE(r.expired(*r.expires - seconds(1)));
    EXPECT_TRUE(r.expired(*r.expires));
    r.expires.reset();
    EXPECT_FALSE(r.expired(kNoon + days(10000)));
}

TEST(ClientRecord, ParseRefusesWhatIsNotAValidRecord) {
    const std::string a = testing_support::kRfcPublicLine;
    const std::string b = format_public_key(raw_key('b'));
    auto record = [](const std::string& name, const std::string& keys, const std::string& rest) {
        return "{\"name\":" + name + ",\"keys\":" + keys + ",\"entries\":[\"www\"]" + rest + "}";
    };
    const std::string times = ",\"refresh\":false,\"created\":\"2026-12-14T12:00:00Z\","
                              "\"updated\":\"2026-12-15T12:00:00Z\"";
    const std::string one = "[\"" + a + "\"]";
    ASSERT_TRUE(parse_client_record(record("\"web1\"", one, times)));
    // Members it does not know are left alone (a later version may add some).
    ASSERT_TRUE(parse_client_record(record("\"web1\"", one, times + ",\"note\":{\"x\":1}")));
    struct Case {
        const char* what;
        std::string text;
        const char* says;
    } cases[] = {
        {"not JSON", "{", "not JSON"},
        {"not an object", "[]", "not a JSON object"},
        {"no name", "{\"keys\":" + one + "}", "name"},
        {"bad name", record("\"Web1\"", one, times), "client name"},
        {"name a number", record("1", one, times), "name"},
        {"no key", record("\"web1\"", "[]", times), "no key"},
        {"three keys",
         record("\"web1\"",
                "[\"" + a + "\",\"" + b + "\",\"" + format_public_key(raw_key('a')) + "\"]", times),
         "more than two keys"},
        {"same key twice", record("\"web1\"", "[\"" + a + "\",\"" + a + "\"]", times),
         "same key twice"},
        {"a private key", record("\"web1\"", "[\"-----BEGIN PRIVATE KEY-----\"]", times),
         "private key"},
        {"malformed key", record("\"web1\"", "[\"ed25519:AAAA\"]", times), "32 bytes"},
        {"keys not a list", record("\"web1\"", "\"" + a + "\"", times), "not a list"},
        {"bad pattern",
         "{\"name\":\"web1\",\"keys\":" + one + ",\"entries\":[\"www/\"]" + times + "}",
         "path separator"},
        {"pattern not a text",
         "{\"name\":\"web1\",\"keys\":" + one + ",\"entries\":[1]" + times + "}", "texts"},
        {"no refresh",
         record("\"web1\"", one,
                ",\"created\":\"2026-12-14T12:00:00Z\",\"updated\":\"2026-12-15T12:00:00Z\""),
         "refresh"},
        {"refresh a text", record("\"web1\"", one, ",\"refresh\":\"yes\"" + times.substr(16)),
         "refresh"},
        {"no created",
         record("\"web1\"", one, ",\"refresh\":false,\"updated\":\"2026-12-15T12:00:00Z\""),
         "created"},
        {"bad updated",
         record("\"web1\"", one,
                ",\"refresh\":false,\"created\":\"2026-12-14T12:00:00Z\",\"updated\":\"soon\""),
         "updated"},
        {"bad expires", record("\"web1\"", one, times + ",\"expires\":\"2026-13-01T00:00:00Z\""),
         "expires"},
        {"expires a number", record("\"web1\"", one, times + ",\"expires\":5"), "expires"},
        {"nested deep", "{\"name\":[[[\"x\"]]]}", "nested"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = parse_client_record(c.text);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find(c.says), std::string::npos) << r.error().message;
    }
}

TEST(ClientRecord, CheckBeforeSaving) {
    EXPECT_TRUE(check_client_record(sample()));
    ClientRecord r = sample();
    r.keys[1] = r.keys[0];
    EXPECT_FALSE(check_client_record(r));
    r = sample();
    r.keys[0] = "short";
    EXPECT_FALSE(check_client_record(r));
    r = sample();
    r.entries.push_back("[x]");
    EXPECT_FALSE(check_client_record(r));
    r = sample();
    r.expires = sys_seconds{sys_days{10000y / January / 1}};
    EXPECT_FALSE(check_client_record(r));
}

}  // namespace
}  // namespace certnook::clients
