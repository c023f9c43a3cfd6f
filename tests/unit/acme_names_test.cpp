#include <gtest/gtest.h>

#include "acme/names.h"

namespace certnook::acme {
namespace {

TEST(AcmeNames, AsciiForms) {
    struct Case {
        const char* host;
        const char* want;  // nullptr: no ASCII form
    } cases[] = {
        {"example.com", "example.com"},
        {"WWW.Example.COM", "www.example.com"},
        {"*.example.com", "*.example.com"},
        {"bücher.example", "xn--bcher-kva.example"},
        {"*.bücher.example", "*.xn--bcher-kva.example"},
        {"", nullptr},
        {"*.", nullptr},
        {"-bad-.example", nullptr},
        {"a b.example", nullptr},
        {"a_b.example", nullptr},
        {"a..example", nullptr},
        {"*.*.example", nullptr},
        {"example.com.", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto got = to_ascii(c.host);
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(*got, c.want);
        } else {
            EXPECT_FALSE(got.has_value());
        }
    }
}

TEST(AcmeNames, OrderDropsBadNamesAndDuplicatesKeepingOrder) {
    auto names = order_names({"b.example", "a b.example", "*.a.example", "B.example", "a.example"});
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, (std::vector<std::string>{"b.example", "*.a.example", "a.example"}));
}

TEST(AcmeNames, NothingLeftIsAnError) {
    for (const auto& hosts : {std::vector<std::string>{}, std::vector<std::string>{"a b", ""}}) {
        auto names = order_names(hosts);
        ASSERT_FALSE(names.has_value());
        EXPECT_EQ(names.error().message, "no domains to obtain a certificate for");
    }
}

}  // namespace
}  // namespace certnook::acme
