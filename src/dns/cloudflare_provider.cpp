#include "dns/cloudflare_provider.h"

#include "base/strings.h"
#include "dns/alidns_signer.h"
#include "dns/json_fields.h"

namespace certnook::dns {
namespace {

constexpr int kRecordPageSize = 100;
constexpr int kMaxPages = 1000;  // guards against a service that never ends its listing

// 120 is valid under both the current (60) and the former (120) TTL minimum.
ProviderSettings cloudflare_defaults() {
    ProviderSettings s;
    s.ttl = 120;
    return s;
}

// TXT content may come back quoted or not; the digest inside is what counts.
std::string unquoted(std::string text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        text = text.substr(1, text.size() - 2);
    }
    return text;
}

bool is_exists(const ApiError& e) { return e.code == "81058" || e.code == "81057"; }
bool is_gone(const ApiError& e) { return e.http_status == 404 || e.code == "81044"; }

}  // namespace

Result<std::unique_ptr<CloudflareProvider>> CloudflareProvider::Create(
    const config::CloudFlareProvider& cloudflare) {
    return Create(cloudflare, LoadProviderSettings("CLOUDFLARE", cloudflare_defaults()));
}

Result<std::unique_ptr<CloudflareProvider>> CloudflareProvider::Create(
    const config::CloudFlareProvider& cloudflare, ProviderSettings settings) {
    if (cloudflare.Token.empty()) return fail("cloudflare: API token missing");
    auto client = CloudflareClient::Create(cloudflare.Token, settings.http_timeout);
    if (!client) return fail("cloudflare: " + client.error().message);
    std::unique_ptr<CloudflareProvider> p(new CloudflareProvider());
    p->settings_ = settings;
    p->client_ = std::make_unique<CloudflareClient>(std::move(*client));
    return p;
}

ApiResult<std::string> CloudflareProvider::ZoneId(const std::string& name) {
    std::lock_guard lock(zones_mutex_);
    if (auto it = zone_ids_.find(name); it != zone_ids_.end()) return it->second;
    // Only active zones can serve a challenge; pending ones still use other name servers.
    auto answer = client_->Invoke("list zones", net::Method::kGet,
                                  "/zones?name=" + percent_encode(name) + "&status=active");
    if (!answer) return std::unexpected(answer.error());
    std::string id;
    for (const auto& z : array_field(*answer, "result")) {
        if (normalize_name(text_field(z, "name")) == name) {
            id = text_field(z, "id");
            break;
        }
    }
    zone_ids_[name] = id;
    return id;
}

Result<ZoneMatch> CloudflareProvider::FindZone(const std::string& fqdn) {
    std::string name = normalize_name(fqdn);
    // From the longest candidate down: the first hit is the most specific zone; a single
    // label is never a zone of an account.
    for (std::string candidate = name; candidate.find('.') != std::string::npos;
         candidate = candidate.substr(candidate.find('.') + 1)) {
        auto id = ZoneId(candidate);
        if (!id) return fail(id.error().text());
        if (id->empty()) continue;
        if (auto match = match_zone({candidate}, name)) return *match;
    }
    return fail(strprintf("cloudflare: no zone of this account holds %s", name.c_str()));
}

ApiResult<std::string> CloudflareProvider::FindRecordId(const std::string& zone_id,
                                                        const std::string& fqdn,
                                                        const std::string& value) {
    for (int page = 1; page <= kMaxPages; ++page) {
        auto answer = client_->Invoke(
            "list records", net::Method::kGet,
            strprintf("/zones/%s/dns_records?type=TXT&name.exact=%s&page=%d&per_page=%d",
                      percent_encode(zone_id).c_str(), percent_encode(fqdn).c_str(), page,
                      kRecordPageSize));
        if (!answer) return std::unexpected(answer.error());
        // The service's filters ignore case; the digest does not.
        for (const auto& r : array_field(*answer, "result")) {
            if (unquoted(text_field(r, "content")) == value &&
                normalize_name(text_field(r, "name")) == fqdn) {
                return text_field(r, "id");
            }
        }
        if (page >= number_field(object_field(*answer, "result_info"), "total_pages")) break;
    }
    return std::string();
}

Status CloudflareProvider::Present(const TxtRecord& txt) {
    const auto& [fqdn, value] = txt;
    auto where = FindZone(fqdn);
    if (!where) return std::unexpected(where.error());
    auto zone_id = ZoneId(where->zone);
    if (!zone_id) return fail(zone_id.error().text());
    std::string name = normalize_name(fqdn);
    auto created = client_->Invoke(
        "create record", net::Method::kPost,
        "/zones/" + percent_encode(*zone_id) + "/dns_records",
        nlohmann::json{
            {"type", "TXT"}, {"name", name}, {"content", "\"" + value + "\""}, {"ttl", settings_.ttl}});
    std::string id;
    if (created) {
        id = text_field(object_field(*created, "result"), "id");
    } else if (is_exists(created.error()) || created.error().no_answer()) {
        // A retried create whose first answer was lost, or a create never answered at all:
        // the record may be there, and then its id is what clean-up needs.
        auto found = FindRecordId(*zone_id, name, value);
        if (!found) return fail(found.error().text());
        if (found->empty()) return fail(created.error().text());
        id = *found;
    } else {
        return fail(created.error().text());
    }
    if (id.empty()) return fail("cloudflare: create record: answer without a record id");
    created_.Add(txt, CreatedRecord{where->zone, *zone_id, id});
    return {};
}

Status CloudflareProvider::RemoveLeft(const TxtRecord& txt) {
    auto where = FindZone(txt.fqdn);
    if (!where) return std::unexpected(where.error());
    auto zone_id = ZoneId(where->zone);
    if (!zone_id) return fail(zone_id.error().text());
    auto found = FindRecordId(*zone_id, normalize_name(txt.fqdn), txt.value);
    if (!found) return fail(found.error().text());
    if (found->empty()) return {};
    created_.Add(txt, CreatedRecord{where->zone, *zone_id, *found});
    return CleanUp(txt);
}

Status CloudflareProvider::CleanUp(const TxtRecord& txt) {
    auto record = created_.Take(txt);
    if (!record) return {};  // nothing was created for this challenge
    auto gone = client_->Invoke("delete record", net::Method::kDelete,
                                "/zones/" + percent_encode(record->zone_id) + "/dns_records/" +
                                    percent_encode(record->id));
    // A retried delete whose first answer was lost finds the record gone.
    if (!gone && !is_gone(gone.error())) return fail(gone.error().text());
    return {};
}

}  // namespace certnook::dns
