#include "dns/alidns_provider.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "dns/json_fields.h"

namespace certnook::dns {
namespace {

constexpr int kZonePageSize = 100;    // the most DescribeDomains returns per page
constexpr int kRecordPageSize = 100;  // the most DescribeSubDomainRecords is documented to take
constexpr int kMaxPages = 1000;       // guards against a service that never ends its listing

}  // namespace

Result<AlidnsProvider> AlidnsProvider::Create(const config::AliProvider& ali) {
    return Create(ali, LoadProviderSettings());
}

Result<AlidnsProvider> AlidnsProvider::Create(const config::AliProvider& ali,
                                              ProviderSettings settings) {
    if (ali.APIKey.empty() || ali.SecretKey.empty()) {
        return fail("alicloud: ram role or credentials missing");
    }
    auto client = AlidnsClient::Create(ali.APIKey, ali.SecretKey, settings.http_timeout);
    if (!client) return fail("alicloud: credentials failed: " + client.error().message);
    AlidnsProvider p;
    p.settings_ = settings;
    p.region_ = ali.RegionID.empty() ? kDefaultRegion : ali.RegionID;
    p.client_ = std::make_unique<AlidnsClient>(std::move(*client));
    return p;
}

Result<std::vector<std::string>> AlidnsProvider::ListZones() {
    std::lock_guard lock(*zones_mutex_);
    if (zones_) return *zones_;
    std::vector<std::string> zones;
    for (int page = 1; page <= kMaxPages; ++page) {
        auto answer = client_->Call(
            "DescribeDomains",
            {{"PageNumber", std::to_string(page)}, {"PageSize", std::to_string(kZonePageSize)}});
        if (!answer) return std::unexpected(answer.error());
        const auto& list = list_at(*answer, "Domains", "Domain");
        for (const auto& d : list) {
            if (!d.is_object()) continue;
            // PunyCode is the ASCII form of an internationalized zone; challenge names are ASCII.
            std::string name = text_field(d, "PunyCode");
            if (name.empty()) name = text_field(d, "DomainName");
            if (!name.empty()) zones.push_back(normalize_name(name));
        }
        long long total = number_field(*answer, "TotalCount");
        if (list.empty() || static_cast<long long>(page) * kZonePageSize >= total) break;
    }
    zones_ = std::make_shared<std::vector<std::string>>(zones);
    return zones;
}

Result<ZoneMatch> AlidnsProvider::FindZone(const std::string& fqdn) {
    auto zones = ListZones();
    if (!zones) return std::unexpected(zones.error());
    auto match = match_zone(*zones, fqdn);
    if (!match) {
        return fail(
            strprintf("alicloud: no zone of this account holds %s", normalize_name(fqdn).c_str()));
    }
    return *match;
}

Status AlidnsProvider::Present(const TxtRecord& txt) {
    const auto& [fqdn, value] = txt;
    auto where = FindZone(fqdn);
    if (!where) return std::unexpected(where.error());
    auto added = client_->Invoke("AddDomainRecord", {{"DomainName", where->zone},
                                                     {"RR", where->rr},
                                                     {"Type", "TXT"},
                                                     {"Value", value},
                                                     {"TTL", std::to_string(settings_.ttl)}});
    // A retry after a lost answer, or a second identical challenge, finds the record in place.
    if (!added && added.error().code != "DomainRecordDuplicate") {
        return fail(added.error().text());
    }
    return {};
}

Result<std::vector<std::string>> AlidnsProvider::TxtRecordIds(const ZoneMatch& where,
                                                              const std::string& fqdn) {
    std::vector<std::string> ids;
    std::string name = normalize_name(fqdn);
    for (int page = 1; page <= kMaxPages; ++page) {
        auto answer = client_->Call("DescribeSubDomainRecords",
                                    {{"SubDomain", name},
                                     {"DomainName", where.zone},
                                     {"Type", "TXT"},
                                     {"PageNumber", std::to_string(page)},
                                     {"PageSize", std::to_string(kRecordPageSize)}});
        if (!answer) return std::unexpected(answer.error());
        const auto& list = list_at(*answer, "DomainRecords", "Record");
        for (const auto& r : list) {
            if (!r.is_object()) continue;
            // The service's filters are loose; only an exact name and type may be deleted.
            if (normalize_name(text_field(r, "RR")) != where.rr) continue;
            if (text_field(r, "Type") != "TXT") continue;
            std::string id = text_field(r, "RecordId");
            if (!id.empty()) ids.push_back(id);
        }
        long long total = number_field(*answer, "TotalCount");
        if (list.empty() || static_cast<long long>(page) * kRecordPageSize >= total) break;
    }
    return ids;
}

Status AlidnsProvider::CleanUp(const TxtRecord& txt) {
    // Every TXT record at the name goes, whatever its value (see the header).
    const std::string& fqdn = txt.fqdn;
    auto where = FindZone(fqdn);
    if (!where) return std::unexpected(where.error());
    auto ids = TxtRecordIds(*where, fqdn);
    if (!ids) return std::unexpected(ids.error());
    // Every record is tried even after a failure, so one stuck record leaves no others behind.
    Status result;
    for (const auto& id : *ids) {
        auto gone = client_->Invoke("DeleteDomainRecord", {{"RecordId", id}});
        // Already deleted by someone else: the goal is met.
        if (!gone && gone.error().code != "DomainRecordNotBelongToUser" && result) {
            result = fail(gone.error().text());
        }
    }
    return result;
}

}  // namespace certnook::dns
