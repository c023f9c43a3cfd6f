#pragma once
// Tunables of the Alibaba Cloud DNS provider, read from the environment each time a provider is
// built so that a running service picks up changed values at its next issuance.
#include <chrono>

namespace certnook::dns {

struct ProviderSettings {
    int ttl = 600;  // seconds, TTL of the challenge TXT record
    std::chrono::seconds propagation_timeout{60};
    std::chrono::seconds polling_interval{2};
    std::chrono::seconds http_timeout{10};  // per DNS API call
};

// Defaults, each replaced by ALICLOUD_TTL, ALICLOUD_PROPAGATION_TIMEOUT,
// ALICLOUD_POLLING_INTERVAL or ALICLOUD_HTTP_TIMEOUT (or their "_FILE" forms) when that holds a
// decimal integer; a negative time keeps its default, 0 is taken as it is.
ProviderSettings LoadProviderSettings();

}  // namespace certnook::dns
