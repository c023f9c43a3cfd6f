#pragma once
// Publishes and removes DNS-01 TXT records through the Cloudflare API.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "config/app_config.h"
#include "dns/cloudflare_client.h"
#include "dns/created_records.h"
#include "dns/dns_provider.h"

namespace certnook::dns {

class CloudflareProvider : public DnsProvider {
  public:
    // Settings from CLOUDFLARE_* (read now), the token from the configuration. Fails with
    // "cloudflare: API token missing" when the token is empty.
    static Result<std::unique_ptr<CloudflareProvider>> Create(
        const config::CloudFlareProvider& cloudflare);
    static Result<std::unique_ptr<CloudflareProvider>> Create(
        const config::CloudFlareProvider& cloudflare, ProviderSettings settings);

    Result<ZoneMatch> FindZone(const std::string& fqdn) override;
    // Creates a record and keeps its id; a repeated create that finds it in place adopts it.
    Status Present(const TxtRecord& txt) override;
    // Deletes the record Present created, by id; one already gone counts as deleted.
    Status CleanUp(const TxtRecord& txt) override;
    // Finds the record by name and value, then removes it as CleanUp does.
    Status RemoveLeft(const TxtRecord& txt) override;
    const ProviderSettings& settings() const override { return settings_; }
    CloudflareClient& client() { return *client_; }

  private:
    CloudflareProvider() = default;
    // The id of the active zone named exactly `name`, "" when the account has none.
    ApiResult<std::string> ZoneId(const std::string& name);
    ApiResult<std::string> FindRecordId(const std::string& zone_id, const std::string& fqdn,
                                        const std::string& value);

    ProviderSettings settings_;
    std::unique_ptr<CloudflareClient> client_;
    CreatedRecords created_;
    // Zone look-ups are kept for the provider's life (one issuance): zone name -> id or "".
    std::mutex zones_mutex_;
    std::map<std::string, std::string> zone_ids_;
};

}  // namespace certnook::dns
