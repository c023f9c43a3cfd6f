// Which provider `use` selects, the credential checks made before any request, and the
// per-provider settings and endpoints read from the environment.
#include <gtest/gtest.h>

#include "dns/api_http.h"
#include "dns/cloudflare_provider.h"
#include "dns/dnspod_provider.h"
#include "dns/provider_choice.h"
#include "support/scoped_env.h"

namespace certnook::dns {
namespace {

TEST(ProviderChoice, OnlyTheDialoguesTwoOtherNamesLeaveAlibabaCloud) {
    // The match is exact: letter case and a trailing space both count, and whatever isn't one of
    // the two names, the empty string included, falls back to Alibaba Cloud instead of failing.
    const std::pair<const char*, ProviderKind> cases[] = {
        {"tencentcloud", ProviderKind::kTencentCloud}, {"cloudflare", ProviderKind::kCloudflare},
        {"alidns", ProviderKind::kAlidns},             {"Ali", ProviderKind::kAlidns},
        {"", ProviderKind::kAlidns},                   {"Cloudflare", ProviderKind::kAlidns},
        {"tencent", ProviderKind::kAlidns},            {"cloudflare ", ProviderKind::kAlidns},
    };
    for (const auto& [use, kind] : cases) EXPECT_EQ(provider_kind(use), kind) << use;
}

TEST(ProviderChoice, CredentialsOfTheChosenProviderOnly) {
    config::AppConfig c;
    // These stay filled in through the whole table, so an error there shows that credentials of
    // another provider don't make up for missing ones.
    c.Provider.Ali = {"", "ali-key", "ali-secret"};
    struct Case {
        const char* use;
        config::TencentProvider tencent;
        std::string token;
        const char* error;  // nullptr: present
    } cases[] = {
        {"tencentcloud", {"id", "key"}, "", nullptr},
        {"tencentcloud", {"", "key"}, "tok", "tencentcloud: credentials missing"},
        {"tencentcloud", {"id", ""}, "tok", "tencentcloud: credentials missing"},
        {"cloudflare", {"id", "key"}, "", "cloudflare: API token missing"},
        {"cloudflare", {}, "tok", nullptr},
        {"alidns", {}, "", nullptr},
    };
    for (const auto& k : cases) {
        c.Use = k.use;
        c.Provider.Tencent = k.tencent;
        c.Provider.CloudFlare.Token = k.token;
        auto present = CredentialsPresent(c);
        // Both calls must agree on every row, down to the message, so a caller may check first and
        // build later without meeting a different verdict.
        auto made = MakeProvider(c);
        if (k.error) {
            ASSERT_FALSE(present) << k.use;
            EXPECT_EQ(present.error().message, k.error);
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().message, k.error);
        } else {
            EXPECT_TRUE(present) << k.use;
            EXPECT_TRUE(made) << k.use;
        }
    }
    // Only the secret is taken away here; the key set at the start is still present, so half a
    // pair counts as missing.
    c.Use = "alidns";
    c.Provider.Ali.SecretKey = "";
    EXPECT_EQ(CredentialsPresent(c).error().message, "alicloud: ram role or credentials missing");
}

TEST(ProviderChoice, EachProviderReadsItsOwnSettingsAndEndpoint) {
    testing_support::ScopedEnv env;
    env.set("TENCENTCLOUD_TTL", "900");
    env.set("CLOUDFLARE_POLLING_INTERVAL", "7");
    env.set("ALICLOUD_TTL", "1");  // never read by the other two
    env.set("CERTNOOK_CLOUDFLARE_ENDPOINT", "http://127.0.0.1:9/client/v4/");
    auto dnspod = DnspodProvider::Create({"id", "key"});
    auto cloudflare = CloudflareProvider::Create({"token"});
    ASSERT_TRUE(dnspod && cloudflare);
    // Each provider gets one variable of its own and keeps its default for the other: 900 with an
    // interval of 2 for the first, 120 with an interval of 7 for the second. A value leaking
    // across would change one of these.
    EXPECT_EQ((*dnspod)->settings().ttl, 900);
    EXPECT_EQ((*dnspod)->settings().polling_interval.count(), 2);
    EXPECT_EQ((*dnspod)->client().endpoint(), "https://dnspod.tencentcloudapi.com/");
    EXPECT_EQ((*cloudflare)->settings().ttl, 120);
    EXPECT_EQ((*cloudflare)->settings().polling_interval.count(), 7);
    // The slash at the end of the configured endpoint is gone, so a path starting with a slash can
    // be appended without doubling it.
    EXPECT_EQ((*cloudflare)->client().endpoint(), "http://127.0.0.1:9/client/v4");
}

TEST(ApiEndpoint, HostAsTheHostHeaderCarriesIt) {
    struct Case {
        const char* url;
        const char* host;
        const char* path;
    } cases[] = {
        {"https://dnspod.tencentcloudapi.com/", "dnspod.tencentcloudapi.com", "/"},
        {"http://127.0.0.1:8443/", "127.0.0.1:8443", "/"},
        {"https://example.net:443/api", "example.net", "/api"},
        {"http://[::1]:80", "[::1]", ""},
        {"https://example.net:8443?x=1", "example.net:8443", "?x=1"},
    };
    for (const auto& c : cases) {
        auto e = parse_endpoint(c.url);
        ASSERT_TRUE(e) << c.url;
        EXPECT_EQ(e->host, c.host) << c.url;
        EXPECT_EQ(e->path, c.path) << c.url;
    }
    // In turn: an unsupported scheme, an empty host before a path, no scheme at all, and nothing
    // after the scheme.
    for (const char* bad : {"ftp://x/", "https:///path", "example.com", "http://"}) {
        EXPECT_FALSE(parse_endpoint(bad)) << bad;
    }
}

}  // namespace
}  // namespace certnook::dns
