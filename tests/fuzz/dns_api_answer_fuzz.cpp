// libFuzzer target: the answers of the DNS provider APIs (Alibaba Cloud, DNSPod, Cloudflare),
// read as their clients read them, as a success and as a gateway error, then walked the way
// the providers walk zone and record lists. The input is the answer's body.
#include <cstdlib>

#include "dns/alidns_client.h"
#include "dns/cloudflare_client.h"
#include "dns/dnspod_client.h"
#include "dns/json_fields.h"
#include "dns/zone_match.h"
#include "fuzz_input.h"

using namespace certnook::dns;

namespace {

// Every entry of a list, read field by field as a zone or a record.
void walk(const nlohmann::json& list) {
    std::vector<std::string> zones;
    for (const auto& item : list) {
        for (const char* key : {"PunyCode", "Punycode", "DomainName", "Name", "name", "RR"})
            zones.push_back(normalize_name(text_field(item, key)));
        for (const char* key : {"RecordId", "id", "Value", "content", "Type"})
            (void)text_field(item, key);
    }
    (void)match_zone(zones, "_acme-challenge.www.example.com");
}

void check_failure(const ApiResult<nlohmann::json>& answer) {
    // The failure's text is what the log shows.
    if (!answer && answer.error().text().empty()) std::abort();
    if (!answer) (void)answer.error().retryable();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(certnook::fuzz::as_text(data, size));
    ApiError err;
    err.action = "fuzz";
    for (long status : {200L, 503L}) {
        auto ali = read_alidns_answer(err, status, body);
        check_failure(ali);
        if (ali) {
            walk(list_at(*ali, "Domains", "Domain"));
            walk(list_at(*ali, "DomainRecords", "Record"));
            (void)number_field(*ali, "TotalCount");
        }
        auto pod = read_dnspod_answer(err, status, body);
        check_failure(pod);
        if (pod) {
            walk(array_field(*pod, "DomainList"));
            walk(array_field(*pod, "RecordList"));
            (void)text_field(*pod, "RecordId");
            (void)number_field(object_field(*pod, "RecordCountInfo"), "TotalCount");
        }
        auto cf = read_cloudflare_answer(err, status, body);
        check_failure(cf);
        if (cf) {
            walk(array_field(*cf, "result"));
            (void)text_field(object_field(*cf, "result"), "id");
            (void)number_field(object_field(*cf, "result_info"), "total_pages");
        }
    }
    return 0;
}
