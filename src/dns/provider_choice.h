#pragma once
// Which DNS provider issuance publishes through, chosen by the configuration's `use`.
#include <memory>
#include <string>

#include "base/result.h"
#include "config/app_config.h"
#include "dns/dns_provider.h"

namespace certnook::dns {

enum class ProviderKind { kAlidns, kTencentCloud, kCloudflare };

// "tencentcloud" and "cloudflare" as the dialogue writes them; anything else (the default
// "Ali", "alidns", empty, an older file's value) keeps Alibaba Cloud DNS.
ProviderKind provider_kind(const std::string& use);

// Whether `use` is one of the values above, including the Alibaba Cloud ones ("alidns", "Ali",
// empty); anything else is probably a typo.
bool is_known_use(const std::string& use);
// The warning for a `use` that is not known, for the log; empty when it is.
std::string unknown_use_warning(const std::string& use);

// "Alibaba Cloud DNS", "Tencent Cloud DNSPod" or "Cloudflare", for the log.
const char* provider_title(ProviderKind kind);

// The chosen provider's credential check, without any request: the same failure texts as
// MakeProvider ("alicloud: ram role or credentials missing", "tencentcloud: credentials
// missing", "cloudflare: API token missing").
Status CredentialsPresent(const config::AppConfig& config);

// The chosen provider with its settings read from the environment now.
Result<std::unique_ptr<DnsProvider>> MakeProvider(const config::AppConfig& config);

}  // namespace certnook::dns
