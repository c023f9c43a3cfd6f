// The describer's text helpers: URI parts, PEM blocks, times and addresses.
#include <gtest/gtest.h>

#include "x509/cert_time.h"
#include "x509/pem_block.h"
#include "x509/uri_parts.h"
#include "x509/text.h"

namespace certnook::x509 {
namespace {

struct UriCase {
    std::string text;
    // Scheme|Opaque|User|Host|Path|RawPath|OmitHost|ForceQuery|RawQuery|Fragment|RawFragment
    std::string parts;
};

// One string lets a single comparison cover the whole result. A user part shows only as the word
// "user", so its text is not compared; flags show as 1 or 0.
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
    // The scheme is put in lower case, but the host keeps its spelling.
    auto upper = parse_uri("HTTPS://Example.test/p");
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->Scheme, "https");
    EXPECT_EQ(upper->Host, "Example.test");
    EXPECT_FALSE(upper->HasUser);
}

TEST(UriParts, RefusesMalformedText) {
    // In order: a bad escape, a port that is no number, an unclosed bracket, a control character,
    // a scheme starting with a digit, an empty scheme, an escape in a plain host name and a space
    // in the user part. The %25 accepted above stands in the zone of a bracketed address.
    for (const char* text : {"https://h/%zz", "https://h:port/", "https://[::1/", "a:b/c:d\x01",
                             "1a:b", ":nothing", "https://h%41/", "https://us er@h/"}) {
        EXPECT_FALSE(parse_uri(text)) << text;
    }
}

TEST(PemBlock, FindsTheFirstWellFormedBlock) {
    // AQID is base64 for the bytes 01 02 03, which the accepted blocks in this test must decode
    // to.
    const std::string body = "-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n";
    // An empty type means that no block may be found. A damaged block does not end the search: the
    // good one after it is returned. Header lines such as Proc-Type are not part of the decoded
    // bytes.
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
        // Both must agree on presence before either is dereferenced below.
        ASSERT_EQ(block.has_value(), c.type.has_value()) << c.text;
        if (!block) continue;
        EXPECT_EQ(block->type, *c.type);
        EXPECT_EQ(block->bytes, std::string("\x01\x02\x03"));
    }
}

TEST(PemBlock, EveryBlockWithItsPlaceInTheText) {
    const std::string a = "-----BEGIN A-----\nAQID\n-----END A-----";
    const std::string bad = "-----BEGIN C-----\n!!!!\n-----END C-----\n";
    const std::string b = "-----BEGIN B-----\r\nAQID\r\n-----END B-----";
    // The damaged block in the middle is left out of the result, and b has CRLF line ends. As a
    // and b are defined without a final line break, the comparisons below also prove that a
    // block's range stops at the last dash of its END line.
    const std::string text = "intro\n" + a + "\n" + bad + b + "\r\ntrailer";
    auto blocks = pem_blocks(text);
    // Must stop the test on failure, as the next lines index both blocks.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].type, "A");
    EXPECT_EQ(text.substr(blocks[0].begin, blocks[0].end - blocks[0].begin), a);
    EXPECT_EQ(blocks[1].type, "B");
    EXPECT_EQ(text.substr(blocks[1].begin, blocks[1].end - blocks[1].begin), b);
    EXPECT_TRUE(pem_blocks("no block").empty());
}

TEST(CertTime, WritesAndReadsRfc3339) {
    using namespace std::chrono;
    // The second member counts nanoseconds: 120000000 is written as .12 without trailing zeros,
    // and 0 gives no fraction.
    Instant t{sys_days{year{2025} / March / 1} + hours{12}, 0};
    EXPECT_EQ(rfc3339_utc(t), "2025-03-01T12:00:00Z");
    EXPECT_EQ(rfc3339_utc(Instant{t.seconds, 120000000}), "2025-03-01T12:00:00.12Z");
    EXPECT_EQ(rfc3339_utc(Instant{kZeroTime, 0}), "0001-01-01T00:00:00Z");
    EXPECT_EQ(parse_rfc3339("2025-03-01T12:00:00Z"), t);
    // 13:30 at an offset of +01:30 is 12:00 UTC, the same instant as t.
    EXPECT_EQ(parse_rfc3339("2025-03-01T13:30:00+01:30"), t);
    EXPECT_EQ(parse_rfc3339("2025-03-01T12:00:00.5Z"), (Instant{t.seconds, 500000000}));
    // Besides incomplete text, this covers a day that does not exist, a missing zone, hour 24 and
    // text after the zone.
    for (const char* bad : {"", "2025-03-01", "2025-02-30T00:00:00Z", "2025-03-01T12:00:00",
                            "2025-03-01T24:00:00Z", "2025-03-01T12:00:00Zjunk"})
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

// Every instant read back is one the UTC form writes again: an offset may not move it out of
// years 0000-9999.
TEST(CertTime, ReadsOnlyInstantsItCanWriteBack) {
    // The limits apply after conversion to UTC. 22:59:59-01:00 is 23:59:59 UTC, the last second
    // allowed; 23:00:00-01:00 is one second later, in year 10000, and is refused. At the lower
    // end, 00:59:59+01:00 falls one second before year 0000.
    struct Case {
        const char* text;
        std::optional<std::chrono::sys_seconds> instant;
    } cases[] = {
        {"9999-12-31T23:59:59Z", kLastWritable},
        {"9999-12-31T22:59:59-01:00", kLastWritable},
        {"9999-12-31T23:00:00-01:00", std::nullopt},
        {"0000-01-01T00:00:00Z", kFirstWritable},
        {"0000-01-01T01:00:00+01:00", kFirstWritable},
        {"0000-01-01T00:59:59+01:00", std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = parse_rfc3339(c.text);
        ASSERT_EQ(read.has_value(), c.instant.has_value()) << c.text;
        if (!read) continue;
        EXPECT_EQ(read->seconds, *c.instant) << c.text;
        // Writing the instant in UTC and reading it again must give the same value, whatever
        // offset the text had.
        EXPECT_EQ(parse_rfc3339(rfc3339_utc(*read)), read) << c.text;
    }
    EXPECT_EQ(rfc3339_utc(Instant{kFirstWritable, 0}), "0000-01-01T00:00:00Z");
    // The limit counts whole seconds, so a fraction within the last second can still be written.
    EXPECT_EQ(rfc3339_utc(Instant{kLastWritable, 999999999}), "9999-12-31T23:59:59.999999999Z");
}

TEST(AddressText, FollowsTheUsualForms) {
    // Builds the string byte by byte, since converting a literal to a string would stop at the
    // first zero byte.
    auto bytes = [](std::initializer_list<int> b) {
        std::string s;
        for (int v : b) s += static_cast<char>(v);
        return s;
    };
    EXPECT_EQ(ip_text(bytes({192, 0, 2, 7})), "192.0.2.7");
    // Sixteen bytes with the prefix ::ffff are written as the IPv4 address they carry.
    EXPECT_EQ(ip_text(bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4})), "1.2.3.4");
    EXPECT_EQ(ip_text(bytes({0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})),
              "2001:db8::1");
    EXPECT_EQ(ip_text(bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})), "::");
    // A single zero group stays; of two equal runs the first is shortened.
    EXPECT_EQ(ip_text(bytes({0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0})), "1:0:2::3:0:0");
    // Accepts more than ip_text writes, such as upper case, full forms and a mapped address.
    for (const char* ip : {"192.0.2.1", "::", "::1", "1::", "2001:db8::1", "1:2:3:4:5:6:7:8",
                           "::ffff:1.2.3.4", "1:2:3:4:5:6:1.2.3.4", "FE80::A"})
        EXPECT_TRUE(is_ip_text(ip)) << ip;
    // Refused here are a leading zero (01), a part above 255, a second "::", a "::" beside eight
    // full groups, a group of five digits and a zone.
    for (const char* other : {"", "a:b", "example.test", "1.2.3", "01.2.3.4", "1.2.3.256", ":1",
                              "1:", "1::2::3", "1:2:3:4:5:6:7::8", "12345::", "fe80::1%eth0"})
        EXPECT_FALSE(is_ip_text(other)) << other;
    // The first byte holds two arcs: 0x2a is 42, or 1 * 40 + 2. Then 86 48 is 6 * 128 + 72 = 840.
    EXPECT_EQ(oid_text("\x2a\x86\x48"), "1.2.840");
    // Under arc 2 the second arc may exceed 39, so the first number can take several bytes: 8 *
    // 128 + 55 = 1079, less 80, is 999.
    EXPECT_EQ(oid_text("\x88\x37"), "2.999");
}

}  // namespace
}  // namespace certnook::x509
