#include "dns/provider_settings.h"

#include <limits>
#include <string>

#include "config/env_lookup.h"

namespace certnook::dns {
namespace {

// Caps keep later arithmetic (milliseconds, deadlines) far from overflow.
constexpr long long kMaxSeconds = 10LL * 365 * 24 * 3600;

void read_seconds(const char* name, std::chrono::seconds& field) {
    auto value = config::env_int(name);
    if (!value || *value < 0) return;
    field = std::chrono::seconds(std::min(*value, kMaxSeconds));
}

}  // namespace

ProviderSettings LoadProviderSettings(const char* prefix, ProviderSettings defaults) {
    ProviderSettings s = defaults;
    std::string p(prefix);
    // A TTL outside int's range is not a number the API could take either; keep the default.
    if (auto ttl = config::env_int(p + "_TTL");
        ttl && *ttl >= std::numeric_limits<int>::min() && *ttl <= std::numeric_limits<int>::max()) {
        s.ttl = static_cast<int>(*ttl);
    }
    read_seconds((p + "_PROPAGATION_TIMEOUT").c_str(), s.propagation_timeout);
    read_seconds((p + "_POLLING_INTERVAL").c_str(), s.polling_interval);
    read_seconds((p + "_HTTP_TIMEOUT").c_str(), s.http_timeout);
    return s;
}

ProviderSettings LoadProviderSettings() { return LoadProviderSettings("ALICLOUD", {}); }

}  // namespace certnook::dns
