/*
 * Checks the DNS reply parser and the server-list parser against inputs with known results.
 * Messages are assembled byte by byte: header() writes the fixed 12 bytes, then a record is
 * appended as owner name, rr_header() and data, in that order. In the well-formed replies the
 * record data is built in a separate buffer first, because its length has to go out ahead of it.
 * The server-list cases run as a table through one parameterised test.
 */
#include <gtest/gtest.h>

#include "dns/dns_message.h"
#include "dns/resolver_settings.h"

namespace certnook::dns {
namespace {

// Builds answers by hand so the parser meets compression and multi-string TXT data.
struct Wire {
    std::string b;
    // High byte first, the network order DNS uses: 0x8180 goes out as 0x81, 0x80.
    void u16(int v) {
        b += static_cast<char>(v >> 8);
        b += static_cast<char>(v & 0xff);
    }
    // Writes each label behind its length byte and closes with a zero byte: "t.example.net"
    // becomes 1 t, 7 example, 3 net, 0, which is 15 bytes.
    void name(const std::string& n) {
        size_t start = 0;
        while (start < n.size()) {
            size_t dot = n.find('.', start);
            if (dot == std::string::npos) dot = n.size();
            b += static_cast<char>(dot - start);
            b += n.substr(start, dot - start);
            start = dot + 1;
        }
        b += '\0';
    }
    // The two top bits mark a compression pointer, the other 14 hold an offset from the start of
    // the message: offset 12 gives 0xc00c.
    void pointer(int offset) { u16(0xc000 | offset); }
    // Goes between the owner name and rdlen bytes of data. The 32-bit TTL of 60 is written as two
    // halves, 0 and 60.
    void rr_header(int type, int rdlen) {
        u16(type);
        u16(1);
        u16(0);
        u16(60);
        u16(rdlen);
    }
};

// The counts are mere claims: nothing here adds records, so a caller appends matching ones or
// leaves them out to get a broken message.
Wire header(int rcode, int qd, int an, int ns) {
    Wire w;
    w.u16(0x1234);
    w.u16(0x8180 | rcode);
    w.u16(qd);
    w.u16(an);
    w.u16(ns);
    w.u16(0);
    return w;
}

TEST(DnsMessage, ReadsTxtCnameAndCompressedNames) {
    Wire w = header(0, 1, 3, 0);
    // This is 12, as just the header has been written so far.
    int qname_at = static_cast<int>(w.b.size());
    w.name("_acme-challenge.Example.com");
    w.u16(16);
    w.u16(1);
    // CNAME whose owner is a pointer to the question name
    w.pointer(qname_at);
    Wire target;
    target.name("t.example.net");
    w.rr_header(5, static_cast<int>(target.b.size()));
    w.b += target.b;
    // two TXT records, the second split into two character strings
    for (const auto& parts : std::vector<std::vector<std::string>>{{"abc"}, {"de", "f"}}) {
        w.pointer(qname_at);
        std::string rdata;
        // {"de", "f"} becomes 2 d e 1 f, five bytes, which must read back joined as "def".
        for (const auto& p : parts) rdata += static_cast<char>(p.size()) + p;
        w.rr_header(16, static_cast<int>(rdata.size()));
        w.b += rdata;
    }
    auto m = parse_dns_message(w.b);
    ASSERT_TRUE(m.has_value()) << m.error().message;
    ASSERT_EQ(m->answers.size(), 3u);
    // The pointer is expanded and the result lowercased, although the question spells it
    // "Example".
    EXPECT_EQ(m->answers[0].name, "_acme-challenge.example.com");
    EXPECT_EQ(m->answers[0].type, kTypeCNAME);
    EXPECT_EQ(m->answers[0].data, "t.example.net");
    EXPECT_EQ(m->answers[1].data, "abc");
    EXPECT_EQ(m->answers[2].data, "def");
}

TEST(DnsMessage, ReadsSoaInAuthorityAndRcode) {
    Wire w = header(3, 0, 0, 1);
    w.name("example.com");
    Wire rdata;
    rdata.name("ns1.example.com");
    rdata.name("hostmaster.example.com");
    // Twenty zero bytes stand for the five 32-bit numbers that end SOA data.
    for (int i = 0; i < 10; ++i) rdata.u16(0);
    w.rr_header(6, static_cast<int>(rdata.b.size()));
    w.b += rdata.b;
    auto m = parse_dns_message(w.b);
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_EQ(m->rcode, kRcodeNxDomain);
    ASSERT_EQ(m->authority.size(), 1u);
    EXPECT_EQ(m->authority[0].data, "ns1.example.com");
    EXPECT_EQ(rcode_name(m->rcode), "NXDOMAIN");
}

TEST(DnsMessage, RejectsMalformedInput) {
    EXPECT_FALSE(parse_dns_message("short").has_value());
    // a compression pointer that points at itself
    Wire loop = header(0, 1, 0, 0);
    loop.pointer(12);
    loop.u16(16);
    loop.u16(1);
    EXPECT_FALSE(parse_dns_message(loop.b).has_value());
    // a TXT record whose string runs past its data
    Wire bad = header(0, 0, 1, 0);
    bad.name("a.example");
    bad.rr_header(16, 2);
    bad.b += "\x05x";
    EXPECT_FALSE(parse_dns_message(bad.b).has_value());
    // a record count larger than the message
    EXPECT_FALSE(parse_dns_message(header(0, 0, 5, 0).b).has_value());
}

struct ServerListCase {
    std::string text;
    std::vector<std::pair<std::string, int>> want;  // empty with ok=false: an error
    bool ok = true;
};

class ServerList : public ::testing::TestWithParam<ServerListCase> {};

TEST_P(ServerList, ParsesHostsPortsAndIpv6) {
    auto r = parse_server_list(GetParam().text);
    if (!GetParam().ok) {
        EXPECT_FALSE(r.has_value()) << GetParam().text;
        return;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message;
    std::vector<std::pair<std::string, int>> got;
    for (const auto& e : *r) got.emplace_back(e.host, e.port);
    EXPECT_EQ(got, GetParam().want);
}

// An item without a port gets 53, blanks are trimmed and empty items skipped. An IPv6 address
// needs brackets only to carry a port, so "::1" is a whole address.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerList,
    ::testing::Values(ServerListCase{"127.0.0.1:8053", {{"127.0.0.1", 8053}}},
                      ServerListCase{" 1.1.1.1 , ns.example.com:5353,,",
                                     {{"1.1.1.1", 53}, {"ns.example.com", 5353}}},
                      ServerListCase{"[::1]:5353,::1,[2001:db8::1]",
                                     {{"::1", 5353}, {"::1", 53}, {"2001:db8::1", 53}}},
                      ServerListCase{"127.0.0.1:0", {}, false},
                      ServerListCase{"127.0.0.1:99999", {}, false},
                      ServerListCase{"127.0.0.1:", {}, false}, ServerListCase{"[::1", {}, false},
                      ServerListCase{":53", {}, false}, ServerListCase{"1:2:zz", {}, false}));

// The parameterised cases register as Cases/ServerList, so this plain TEST can use the same suite
// name.
TEST(ServerList, IpLiterals) {
    EXPECT_TRUE(is_ip_literal("127.0.0.1"));
    EXPECT_TRUE(is_ip_literal("::1"));
    EXPECT_FALSE(is_ip_literal("256.0.0.1"));
    EXPECT_FALSE(is_ip_literal("ns.example.com"));
    EXPECT_FALSE(is_ip_literal("1.2.3"));
}

}  // namespace
}  // namespace certnook::dns
