/*
 * Checks how a full record name is split into the hosted zone it belongs to and the record part
 * left in front of it. Names are compared in normalized form, lowercase and without trailing dots,
 * so the results come back in that form too.
 */
#include "dns/zone_match.h"

#include <gtest/gtest.h>

namespace certnook::dns {
namespace {

struct ZoneCase {
    std::vector<std::string> zones;
    std::string fqdn;
    std::string zone;  // empty: no match
    std::string rr;
};

class ZoneMatchCase : public ::testing::TestWithParam<ZoneCase> {};

// With "example.com" and "sub.example.com" both listed, "_acme-challenge.x.sub.example.com" goes
// to the longer one and leaves "_acme-challenge.x". A name equal to the zone has nothing left over
// and gets "@".
TEST_P(ZoneMatchCase, PicksLongestZoneOnLabelBoundary) {
    const auto& c = GetParam();
    auto m = match_zone(c.zones, c.fqdn);
    if (c.zone.empty()) {
        // The streamed m->zone is evaluated only if the expectation fails, which is just when `m`
        // holds a value.
        EXPECT_FALSE(m.has_value()) << m->zone;
        return;
    }
    ASSERT_TRUE(m.has_value()) << c.fqdn;
    EXPECT_EQ(m->zone, c.zone);
    EXPECT_EQ(m->rr, c.rr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZoneMatchCase,
    ::testing::Values(
        ZoneCase{{"example.com"}, "_acme-challenge.example.com", "example.com", "_acme-challenge"},
        ZoneCase{{"example.com"},
                 "_acme-challenge.a.b.example.com.",
                 "example.com",
                 "_acme-challenge.a.b"},
        // nested zone wins over its parent, whatever the order of the listing
        ZoneCase{{"example.com", "sub.example.com"},
                 "_acme-challenge.x.sub.example.com",
                 "sub.example.com",
                 "_acme-challenge.x"},
        ZoneCase{{"sub.example.com", "example.com"},
                 "_acme-challenge.example.com",
                 "example.com",
                 "_acme-challenge"},
        // a suffix that is not on a label boundary is no match
        ZoneCase{{"ample.com"}, "_acme-challenge.example.com", "", ""},
        ZoneCase{{"example.com"}, "_acme-challenge.example.org", "", ""},
        ZoneCase{{"Example.COM."}, "_ACME-challenge.Example.com", "example.com", "_acme-challenge"},
        // a delegated CNAME target at a zone's apex
        ZoneCase{{"acme.example.net"}, "acme.example.net", "acme.example.net", "@"},
        ZoneCase{{}, "_acme-challenge.example.com", "", ""}));

// All trailing dots go, not just one, and an empty name stays empty.
TEST(NormalizeName, LowersAndDropsTrailingDots) {
    EXPECT_EQ(normalize_name("WWW.Example.COM."), "www.example.com");
    EXPECT_EQ(normalize_name("a.."), "a");
    EXPECT_EQ(normalize_name(""), "");
}

}  // namespace
}  // namespace certnook::dns
