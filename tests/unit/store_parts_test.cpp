// The store's text helpers: URI parts, PEM blocks, path joining, times and addresses.
#include <gtest/gtest.h>

#include "store/cert_time.h"
#include "store/pem_block.h"
#include "store/store_path.h"
#include "store/uri_parts.h"
#include "store/x509_text.h"

namespace certnook::store {
namespace {

struct UriCase {
    std::string text;
    // Scheme|Opaque|User|Host|Path|RawPath|OmitHost|ForceQuery|RawQuery|Fragment|RawFragment
    std::string parts;
};

std::string flatten(const UriParts& u) {
    return u.Scheme + "|" + u.Opaque + "|" + (u.HasUser ? "user" : "") + "|" + u.Host + "|" +
           u.Path + "|" + u.RawPath + "|" + (u.OmitHost ? "1" : "0") + "|" +
           (u.ForceQuery ? "1" : "0") + "|" + u.RawQuery + "|" + u.Fragment + "|" + u.RawFragment;
}

TEST(UriParts, SplitsLikeTheDescriptionRecordsThem) {
    const UriCase cases[] = {
        {"https://user:pw@example.test:8443/a%20b/c?x=1&y=<2>",
         "https||user|example.test:8443|/a b/c||0|0|x=1&y=<2>||"},
        {"https://h/a%2Fb", "https|||h|/a/b|/a%2Fb|0|0|||"},
        {"urn:example:thing", "urn|example:thing|||||0|0|||"},
        {"file:///etc/hosts", "file||||/etc/hosts||0|0|||"},
        {"file:/etc/hosts", "file||||/etc/hosts||1|0|||"},
        {"https://h/p?", "https|||h|/p||0|1|||"},
        {"https://h/#a%20b", "https|||h|/||0|0||a b|"},
        {"https://h/#f%41", "https|||h|/||0|0||fA|f%41"},
        {"spiffe://[fe80::1%25eth0]:1/w", "spiffe|||[fe80::1%eth0]:1|/w||0|0|||"},
        {"//host/x", "|||host|/x||0|0|||"},
    };
    for (const auto& c : cases) {
        auto u = parse_uri(c.text);
        ASSERT_TRUE(u) << c.text << ": " << u.error().message;
        EXPECT_EQ(flatten(*u), c.parts) << c.text;
    }
    auto upper = parse_uri("HTTPS://Example.test/p");
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->Scheme, "https");
    EXPECT_EQ(upper->Host, "Example.test");
    EXPECT_FALSE(upper->HasUser);
}

TEST(UriParts, RefusesMalformedText) {
    for (const char* text : {"https://h/%zz", "https://h:port/", "https://[::1/", "a:b/c:d\x01",
                             "1a:b", ":nothing", "https://h%41/", "https://us er@h/"}) {
        EXPECT_FALSE(parse_uri(text)) << text;
    }
}

TEST(PemBlock, FindsTheFirstWellFormedBlock) {
    const std::string body = "-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n";
    struct Case {
        std::string text;
        std::optional<std::string> type;
    } cases[] = {
        {body, "CERTIFICATE"},
        {"leading text\n" + body, "CERTIFICATE"},
        {"-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\n\nAQID\n-----END X-----\n", "X"},
        {"-----BEGIN A-----\n!!!!\n-----END A-----\n" + body, "CERTIFICATE"},  // bad base64
        {"-----BEGIN A-----\nAQID\n-----END B-----\n" + body, "CERTIFICATE"},  // wrong end
        {"no block at all", std::nullopt},
        {"-----BEGIN A-----\nAQID\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto block = first_pem_block(c.text);
        ASSERT_EQ(block.has_value(), c.type.has_value()) << c.text;
        if (!block) continue;
        EXPECT_EQ(block->type, *c.type);
        EXPECT_EQ(block->bytes, std::string("\x01\x02\x03"));
    }
}

TEST(StorePath, JoinsLexically) {
    const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
        {{"certs", "a.example"}, "certs/a.example"},
        {{"certs/", ""}, "certs"},
        {{"./certs//", "./x/"}, "certs/x"},
        {{"certs", "a/../b"}, "certs/b"},
        {{"certs", ".."}, "."},
        {{"/srv/certs", "../../../.."}, "/"},
        {{"", "x"}, "x"},
        {{"", ""}, ""},
        {{"../certs", "x"}, "../certs/x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(join_path(in.first, in.second), out) << in.second;
}

TEST(StorePath, DecidesWhichNamesAreEntries) {
    for (const char* ok : {"a.example", "", ".", "..a", "a..", "*.example"})
        EXPECT_TRUE(readable_entry_name(ok)) << ok;
    for (const std::string& bad :
         std::vector<std::string>{"..", "a/b", "/etc", "a\\b", std::string("a\0b", 3)})
        EXPECT_FALSE(readable_entry_name(bad)) << bad;

    for (const char* ok : {"a.example", "", ".", "a/b", "a/../b", "/abs"})
        EXPECT_TRUE(check_save_name(ok)) << ok;
    for (const char* bad : {"..", "../x", "a/../../x", "./.."})
        EXPECT_FALSE(check_save_name(bad)) << bad;
}

TEST(CertTime, WritesAndReadsRfc3339) {
    using namespace std::chrono;
    Instant t{sys_days{year{2025} / March / 1} + hours{12}, 0};
    EXPECT_EQ(rfc3339_utc(t), "2025-03-01T12:00:00Z");
    EXPECT_EQ(rfc3339_utc(Instant{t.seconds, 120000000}), "2025-03-01T12:00:00.12Z");
    EXPECT_EQ(rfc3339_utc(Instant{kZeroTime, 0}), "0001-01-01T00:00:00Z");
    EXPECT_EQ(parse_rfc3339("2025-03-01T12:00:00Z"), t);
    EXPECT_EQ(parse_rfc3339("2025-03-01T13:30:00+01:30"), t);
    EXPECT_EQ(parse_rfc3339("2025-03-01T12:00:00.5Z"), (Instant{t.seconds, 500000000}));
    for (const char* bad : {"", "2025-03-01", "2025-02-30T00:00:00Z", "2025-03-01T12:00:00",
                            "2025-03-01T24:00:00Z", "2025-03-01T12:00:00Zjunk"})
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST(AddressText, FollowsTheUsualForms) {
    auto bytes = [](std::initializer_list<int> b) {
        std::string s;
        for (int v : b) s += static_cast<char>(v);
        return s;
    };
    EXPECT_EQ(ip_text(bytes({192, 0, 2, 7})), "192.0.2.7");
    EXPECT_EQ(ip_text(bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4})), "1.2.3.4");
    EXPECT_EQ(ip_text(bytes({0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})),
              "2001:db8::1");
    EXPECT_EQ(ip_text(bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})), "::");
    // A single zero group stays; of two equal runs the first is shortened.
    EXPECT_EQ(ip_text(bytes({0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0})), "1:0:2::3:0:0");
    for (const char* ip : {"192.0.2.1", "::", "::1", "1::", "2001:db8::1", "1:2:3:4:5:6:7:8",
                           "::ffff:1.2.3.4", "1:2:3:4:5:6:1.2.3.4", "FE80::A"})
        EXPECT_TRUE(is_ip_text(ip)) << ip;
    for (const char* other : {"", "a:b", "example.test", "1.2.3", "01.2.3.4", "1.2.3.256", ":1",
                              "1:", "1::2::3", "1:2:3:4:5:6:7::8", "12345::", "fe80::1%eth0"})
        EXPECT_FALSE(is_ip_text(other)) << other;
    EXPECT_EQ(oid_text("\x2a\x86\x48"), "1.2.840");
    EXPECT_EQ(oid_text("\x88\x37"), "2.999");
}

}  // namespace
}  // namespace certnook::store
