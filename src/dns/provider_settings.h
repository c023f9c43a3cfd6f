#pragma once
// Tunables of a DNS provider, read from the environment each time a provider is built so that
// a running service picks up changed values at its next issuance.
#include <chrono>

namespace certnook::dns {

struct ProviderSettings {
    int ttl = 600;  // seconds, TTL of the challenge TXT record
    std::chrono::seconds propagation_timeout{60};
    std::chrono::seconds polling_interval{2};
    std::chrono::seconds http_timeout{10};  // per DNS API call
};

// `defaults`, each replaced by <prefix>_TTL, <prefix>_PROPAGATION_TIMEOUT,
// <prefix>_POLLING_INTERVAL or <prefix>_HTTP_TIMEOUT (or their "_FILE" forms) when that holds a
// decimal integer; a negative time keeps its default, 0 is taken as it is.
ProviderSettings LoadProviderSettings(const char* prefix, ProviderSettings defaults);

// The Alibaba Cloud provider's: ALICLOUD_* over the defaults above.
ProviderSettings LoadProviderSettings();

}  // namespace certnook::dns
