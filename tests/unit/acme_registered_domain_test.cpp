#include <gtest/gtest.h>

#include "acme/registered_domain.h"

namespace certnook::acme {
namespace {

TEST(AcmeRegisteredDomain, FromThePublicSuffixList) {
    struct Case {
        const char* host;
        const char* want;
    } cases[] = {
        {"www.example.com", "example.com"},
        {"example.com", "example.com"},
        {"a.b.example.co.uk", "example.co.uk"},
        {"*.example.com", "example.com"},
        {"*.a.example.co.uk", "example.co.uk"},
        {"WWW.Example.COM", "example.com"},
        {"www.example.com.", "example.com"},
        {"foo.github.io", "foo.github.io"},            // a suffix of the list's private part
        {"a.b.c.kawasaki.jp", "b.c.kawasaki.jp"},      // wildcard rule *.kawasaki.jp
        {"www.city.kawasaki.jp", "city.kawasaki.jp"},  // its exception !city.kawasaki.jp
        {"www.xn--bcher-kva.example", "xn--bcher-kva.example"},
        // No registrable domain: the name counts under itself.
        {"co.uk", "co.uk"},
        {"com", "com"},
        {"localhost", "localhost"},
        {"192.0.2.1", "192.0.2.1"},
        {"2001:db8::1", "2001:db8::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(registered_domain(c.host), c.want);
    }
}

}  // namespace
}  // namespace certnook::acme
