/*
 * Turns the configured name into a ProviderKind and derives the title, the credential check and
 * the provider object from it. CredentialsPresent and MakeProvider both go through provider_kind,
 * so they act on the same provider. An unknown name silently selects Alibaba Cloud DNS; the caller
 * has to fetch the warning text and log it.
 */
#include "dns/provider_choice.h"

#include "dns/alidns_provider.h"
#include "dns/cloudflare_provider.h"
#include "dns/dnspod_provider.h"

namespace certnook::dns {

// The match is exact and case-sensitive: "Cloudflare" with a capital gives kAlidns.
ProviderKind provider_kind(const std::string& use) {
    if (use == "tencentcloud") return ProviderKind::kTencentCloud;
    if (use == "cloudflare") return ProviderKind::kCloudflare;
    return ProviderKind::kAlidns;
}

// Keep in step with provider_kind: a name added only there would work but still draw the warning.
bool is_known_use(const std::string& use) {
    return use.empty() || use == "Ali" || use == "alidns" || use == "tencentcloud" ||
           use == "cloudflare";
}

std::string unknown_use_warning(const std::string& use) {
    if (is_known_use(use)) return {};
    return "[WARNING] use: \"" + use +
           "\" is no DNS provider this program knows (alidns, tencentcloud, cloudflare): "
           "Alibaba Cloud DNS is used";
}

const char* provider_title(ProviderKind kind) {
    switch (kind) {
        case ProviderKind::kTencentCloud:
            return "Tencent Cloud DNSPod";
        case ProviderKind::kCloudflare:
            return "Cloudflare";
        case ProviderKind::kAlidns:
            // Leaves the switch for the shared return below, which also gives the function a
            // result on every path.
            break;
    }
    return "Alibaba Cloud DNS";
}

Status CredentialsPresent(const config::AppConfig& config) {
    const auto& p = config.Provider;
    switch (provider_kind(config.Use)) {
        case ProviderKind::kTencentCloud:
            if (p.Tencent.SecretId.empty() || p.Tencent.SecretKey.empty())
                return fail("tencentcloud: credentials missing");
            return {};
        case ProviderKind::kCloudflare:
            if (p.CloudFlare.Token.empty()) return fail("cloudflare: API token missing");
            return {};
        case ProviderKind::kAlidns:
            break;
    }
    if (p.Ali.APIKey.empty() || p.Ali.SecretKey.empty())
        return fail("alicloud: ram role or credentials missing");
    return {};
}

Result<std::unique_ptr<DnsProvider>> MakeProvider(const config::AppConfig& config) {
    const auto& p = config.Provider;
    switch (provider_kind(config.Use)) {
        case ProviderKind::kTencentCloud: {
            auto made = DnspodProvider::Create(p.Tencent);
            if (!made) return std::unexpected(made.error());
            // Moves ownership into a pointer to the base type that the result holds.
            return std::unique_ptr<DnsProvider>(std::move(*made));
        }
        case ProviderKind::kCloudflare: {
            auto made = CloudflareProvider::Create(p.CloudFlare);
            if (!made) return std::unexpected(made.error());
            return std::unique_ptr<DnsProvider>(std::move(*made));
        }
        case ProviderKind::kAlidns:
            break;
    }
    auto made = AlidnsProvider::Create(p.Ali);
    if (!made) return std::unexpected(made.error());
    // This Create yields the provider itself rather than a pointer, so it is moved to the heap
    // here.
    return std::unique_ptr<DnsProvider>(std::make_unique<AlidnsProvider>(std::move(*made)));
}

}  // namespace certnook::dns
