#pragma once
// Publishes and removes DNS-01 TXT records through Tencent Cloud DNSPod.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "config/app_config.h"
#include "dns/created_records.h"
#include "dns/dns_provider.h"
#include "dns/dnspod_client.h"

namespace certnook::dns {

class DnspodProvider : public DnsProvider {
  public:
    // Settings from TENCENTCLOUD_* (read now), credentials from the configuration. Fails with
    // "tencentcloud: credentials missing" when the secret ID or key is empty.
    static Result<std::unique_ptr<DnspodProvider>> Create(const config::TencentProvider& tencent);
    static Result<std::unique_ptr<DnspodProvider>> Create(const config::TencentProvider& tencent,
                                                          ProviderSettings settings);

    Result<ZoneMatch> FindZone(const std::string& fqdn) override;
    // Creates a record and keeps its id; a repeated create that finds it in place adopts it.
    Status Present(const TxtRecord& txt) override;
    // Deletes the record Present created, by id; one already gone counts as deleted.
    Status CleanUp(const TxtRecord& txt) override;
    // Finds the record by name and value, then removes it as CleanUp does.
    Status RemoveLeft(const TxtRecord& txt) override;
    const ProviderSettings& settings() const override { return settings_; }
    DnspodClient& client() { return *client_; }

  private:
    DnspodProvider() = default;
    Result<std::vector<std::string>> ListZones();
    ApiResult<std::string> FindRecordId(const ZoneMatch& where, const std::string& value);

    ProviderSettings settings_;
    std::unique_ptr<DnspodClient> client_;
    CreatedRecords created_;
    // Zones are listed once per provider (one issuance) and reused by every name.
    std::mutex zones_mutex_;
    std::optional<std::vector<std::string>> zones_;
};

}  // namespace certnook::dns
