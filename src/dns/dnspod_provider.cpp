#include "dns/dnspod_provider.h"

#include <charconv>
#include <thread>

#include "base/strings.h"
#include "dns/json_fields.h"

namespace certnook::dns {
namespace {

constexpr int kZonePageSize = 100;
constexpr int kRecordPageSize = 100;
constexpr int kMaxPages = 1000;  // guards against a service that never ends its listing
// A fresh record can be missing from listings for a while (the service's index delay).
constexpr int kListingTries = 5;
constexpr std::chrono::seconds kListingPause{2};

// The zone default TTL and the examples use 600; some plans refuse less.
ProviderSettings tencent_defaults() { return ProviderSettings{}; }

}  // namespace

Result<std::unique_ptr<DnspodProvider>> DnspodProvider::Create(
    const config::TencentProvider& tencent) {
    return Create(tencent, LoadProviderSettings("TENCENTCLOUD", tencent_defaults()));
}

Result<std::unique_ptr<DnspodProvider>> DnspodProvider::Create(
    const config::TencentProvider& tencent, ProviderSettings settings) {
    if (tencent.SecretId.empty() || tencent.SecretKey.empty()) {
        return fail("tencentcloud: credentials missing");
    }
    auto client = DnspodClient::Create(tencent.SecretId, tencent.SecretKey, settings.http_timeout);
    if (!client) return fail("tencentcloud: " + client.error().message);
    std::unique_ptr<DnspodProvider> p(new DnspodProvider());
    p->settings_ = settings;
    p->client_ = std::make_unique<DnspodClient>(std::move(*client));
    return p;
}

Result<std::vector<std::string>> DnspodProvider::ListZones() {
    std::lock_guard lock(zones_mutex_);
    if (zones_) return *zones_;
    std::vector<std::string> zones;
    for (int page = 0; page < kMaxPages; ++page) {
        long long offset = static_cast<long long>(page) * kZonePageSize;
        auto answer = client_->Invoke("DescribeDomainList",
                                      {{"Type", "ALL"}, {"Offset", offset}, {"Limit", kZonePageSize}});
        // An account without zones may say so with this code instead of an empty list.
        if (!answer && answer.error().code == "ResourceNotFound.NoDataOfDomain") break;
        if (!answer) return fail(answer.error().text());
        const auto& list = array_field(*answer, "DomainList");
        for (const auto& d : list) {
            // Punycode is the ASCII form of an internationalized zone; challenge names are ASCII.
            std::string name = text_field(d, "Punycode");
            if (name.empty()) name = text_field(d, "Name");
            if (!name.empty()) zones.push_back(normalize_name(name));
        }
        long long total = number_field(object_field(*answer, "DomainCountInfo"), "DomainTotal");
        if (list.empty() || offset + kZonePageSize >= total) break;
    }
    zones_ = zones;
    return zones;
}

Result<ZoneMatch> DnspodProvider::FindZone(const std::string& fqdn) {
    auto zones = ListZones();
    if (!zones) return std::unexpected(zones.error());
    auto match = match_zone(*zones, fqdn);
    if (!match) {
        return fail(strprintf("tencentcloud: no zone of this account holds %s",
                              normalize_name(fqdn).c_str()));
    }
    return *match;
}

ApiResult<std::string> DnspodProvider::FindRecordId(const ZoneMatch& where,
                                                    const std::string& value) {
    for (int page = 0; page < kMaxPages; ++page) {
        long long offset = static_cast<long long>(page) * kRecordPageSize;
        auto answer = client_->Invoke("DescribeRecordList", {{"Domain", where.zone},
                                                             {"Subdomain", where.rr},
                                                             {"RecordType", "TXT"},
                                                             {"Offset", offset},
                                                             {"Limit", kRecordPageSize}});
        if (!answer && answer.error().code == "ResourceNotFound.NoDataOfRecord") break;
        if (!answer) return std::unexpected(answer.error());
        const auto& list = array_field(*answer, "RecordList");
        for (const auto& r : list) {
            // The value is case-sensitive; the service's name filter may be looser than ours.
            if (text_field(r, "Value") == value && text_field(r, "Type") == "TXT" &&
                normalize_name(text_field(r, "Name")) == where.rr) {
                return text_field(r, "RecordId");
            }
        }
        long long total = number_field(object_field(*answer, "RecordCountInfo"), "TotalCount");
        if (list.empty() || offset + kRecordPageSize >= total) break;
    }
    return std::string();
}

Status DnspodProvider::Present(const TxtRecord& txt) {
    const auto& [fqdn, value] = txt;
    auto where = FindZone(fqdn);
    if (!where) return std::unexpected(where.error());
    auto created = client_->Invoke("CreateRecord", {{"Domain", where->zone},
                                                    {"SubDomain", where->rr},
                                                    {"RecordType", "TXT"},
                                                    {"RecordLine", "默认"},
                                                    {"Value", value},
                                                    {"TTL", settings_.ttl}});
    std::string id;
    if (created) {
        id = text_field(*created, "RecordId");
    } else if (created.error().code == "InvalidParameter.DomainRecordExist" ||
               created.error().no_answer()) {
        // A retried create whose first answer was lost, or a create never answered at all:
        // the record may be there, and then its id is what clean-up needs.
        for (int i = 0; i < kListingTries && id.empty(); ++i) {
            if (i > 0) std::this_thread::sleep_for(kListingPause);
            auto found = FindRecordId(*where, value);
            if (!found) return fail(found.error().text());
            id = *found;
        }
        if (id.empty()) return fail(created.error().text());
    } else {
        return fail(created.error().text());
    }
    if (id.empty()) return fail("tencentcloud: CreateRecord: answer without a RecordId");
    created_.Add(txt, CreatedRecord{where->zone, "", id});
    return {};
}

Status DnspodProvider::RemoveLeft(const TxtRecord& txt) {
    auto where = FindZone(txt.fqdn);
    if (!where) return std::unexpected(where.error());
    auto found = FindRecordId(*where, txt.value);
    if (!found) return fail(found.error().text());
    if (found->empty()) return {};
    created_.Add(txt, CreatedRecord{where->zone, "", *found});
    return CleanUp(txt);
}

Status DnspodProvider::CleanUp(const TxtRecord& txt) {
    auto record = created_.Take(txt);
    if (!record) return {};  // nothing was created for this challenge
    // Ids are unsigned 64-bit numbers, and the API wants them as JSON numbers.
    unsigned long long number = 0;
    auto [end, ec] = std::from_chars(record->id.data(), record->id.data() + record->id.size(), number);
    nlohmann::json id = number;
    if (ec != std::errc() || end != record->id.data() + record->id.size()) id = record->id;
    auto gone = client_->Invoke("DeleteRecord", {{"Domain", record->zone}, {"RecordId", id}});
    // A retried delete whose first answer was lost finds the record gone.
    if (!gone && gone.error().code != "InvalidParameter.RecordIdInvalid") {
        return fail(gone.error().text());
    }
    return {};
}

}  // namespace certnook::dns
