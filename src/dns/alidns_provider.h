#pragma once
// Publishes and removes DNS-01 TXT records in the Alibaba Cloud DNS zone that holds a name.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "config/app_config.h"
#include "dns/alidns_client.h"
#include "dns/dns_provider.h"
#include "dns/provider_settings.h"
#include "dns/zone_match.h"

namespace certnook::dns {

inline constexpr const char* kDefaultRegion = "cn-hangzhou";

class AlidnsProvider : public DnsProvider {
  public:
    // Settings from the environment (read now), credentials and region from the configuration.
    // Fails with "alicloud: ram role or credentials missing" when the key ID or secret is empty
    // and with "alicloud: credentials failed: ..." when the API client cannot be made.
    static Result<AlidnsProvider> Create(const config::AliProvider& ali);
    static Result<AlidnsProvider> Create(const config::AliProvider& ali, ProviderSettings settings);

    // Adds a TXT record `value` at `fqdn` (a record that already exists counts as added).
    Status Present(const TxtRecord& txt) override;
    // Removes every TXT record at `fqdn`; `value` only names the challenge in messages.
    Status CleanUp(const TxtRecord& txt) override;
    // The same as CleanUp: it goes by the name alone.
    Status RemoveLeft(const TxtRecord& txt) override { return CleanUp(txt); }

    // The account's zone that holds `fqdn` (zones listed once per provider).
    Result<ZoneMatch> FindZone(const std::string& fqdn) override;

    const ProviderSettings& settings() const override { return settings_; }
    const std::string& region() const { return region_; }
    AlidnsClient& client() { return *client_; }

  private:
    AlidnsProvider() = default;
    Result<std::vector<std::string>> ListZones();
    Result<std::vector<std::string>> TxtRecordIds(const ZoneMatch& where, const std::string& fqdn);

    ProviderSettings settings_;
    std::string region_;
    std::unique_ptr<AlidnsClient> client_;
    // Zones are listed once per provider (one issuance) and reused by every name.
    std::shared_ptr<std::mutex> zones_mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> zones_;
};

}  // namespace certnook::dns
