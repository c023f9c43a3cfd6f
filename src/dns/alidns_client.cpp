/*
 * Sends signed actions to the Alibaba Cloud DNS API and turns each answer into a JSON object or an
 * ApiError. Call wraps Invoke, which repeats InvokeOnce under the retry policy. InvokeOnce merges
 * the parameters, signs them, posts the form and sorts the answer. Because signing is inside the
 * repeated step, a retry carries a new nonce and timestamp. Create checks the credentials and
 * endpoint before it fills the client's fields, which the const calls only read.
 */
#include "dns/alidns_client.h"

#include <openssl/rand.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "config/env_lookup.h"
#include "json/bounded_parse.h"
#include "log/log.h"
#include "dns/api_http.h"
#include "net/http_client.h"

namespace certnook::dns {
namespace {

std::string uuid4() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        // Uniqueness, not secrecy, is what the nonce needs; fall back to time and a counter.
        static std::atomic<unsigned long long> counter{0};
        auto t = std::chrono::steady_clock::now().time_since_epoch().count();
        unsigned long long c = ++counter;
        for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(t >> (8 * i));
        for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<unsigned char>(c >> (8 * i));
    }
    // Sets the version nibble to 4 and the top two bits of the variant byte to 10, as a version 4
    // UUID requires: 0xff becomes 0x4f in b[6] and 0xbf in b[8].
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    return strprintf("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                     b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                     b[13], b[14], b[15]);
}

// A missing key and a value of another type both give an empty string. The type check has to come
// before get, which throws on a mismatch such as a number.
std::string json_text(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

std::string api_timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // Rounding down to midnight splits the time into a date and a non-negative remainder. 90061 s
    // after the epoch is day 1 plus 3661 s, giving 1970-01-02T01:01:01Z.
    auto day = floor<days>(when);
    year_month_day ymd{day};
    hh_mm_ss hms{floor<seconds>(when - day)};
    return strprintf("%04d-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     static_cast<long long>(hms.hours().count()),
                     static_cast<long long>(hms.minutes().count()),
                     static_cast<long long>(hms.seconds().count()));
}

Params common_params(const std::string& action, const std::string& access_key_id) {
    return Params{
        {"Action", action},
        {"Version", "2015-01-09"},
        {"Format", "JSON"},
        {"AccessKeyId", access_key_id},
        {"SignatureMethod", "HMAC-SHA1"},
        {"SignatureVersion", "1.0"},
        {"SignatureNonce", uuid4()},
        {"Timestamp", api_timestamp(std::chrono::system_clock::now())},
    };
}

Result<AlidnsClient> AlidnsClient::Create(std::string access_key_id, std::string access_key_secret,
                                          std::chrono::seconds timeout, std::string endpoint) {
    if (access_key_id.empty() || access_key_secret.empty()) {
        return fail("access key ID or secret is empty");
    }
    if (endpoint.empty()) {
        // The setting is consulted only when the caller passed no endpoint, so an explicit
        // argument wins over it.
        endpoint = config::env_or_file("CERTNOOK_ALIDNS_ENDPOINT").value_or(kDefaultAlidnsEndpoint);
    }
    auto checked = parse_endpoint(endpoint);
    if (!checked) return std::unexpected(checked.error());
    if (checked->path.empty()) endpoint += '/';
    AlidnsClient client;
    client.access_key_id_ = std::move(access_key_id);
    client.access_key_secret_ = std::move(access_key_secret);
    client.endpoint_ = std::move(endpoint);
    client.timeout_ = timeout;
    return client;
}

Result<nlohmann::json> AlidnsClient::Call(const std::string& action, const Params& params) const {
    auto r = Invoke(action, params);
    // Only the text survives here. A caller that has to compare the service's error code must use
    // Invoke.
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

ApiResult<nlohmann::json> AlidnsClient::Invoke(const std::string& action,
                                               const Params& params) const {
    return net::with_retries(
        retry_, [&] { return InvokeOnce(action, params); },
        [](const ApiError& e) { return e.retryable(); },
        [&](const ApiError& e, std::chrono::milliseconds delay) {
            log::infof("alicloud: %s failed (%s), retrying in %lld ms", action.c_str(),
                       e.code.empty() ? e.message.c_str() : e.code.c_str(),
                       static_cast<long long>(delay.count()));
        });
}

ApiResult<nlohmann::json> AlidnsClient::InvokeOnce(const std::string& action,
                                                   const Params& params) const {
    ApiError err;
    err.action = action;

    Params all = common_params(action, access_key_id_);
    // Written after the common parameters, so an action's own value replaces a common one of the
    // same name. The merge must be finished before signing, since the signature covers the whole
    // map.
    for (const auto& [k, v] : params) all[k] = v;
    // POST keeps record values out of URLs that proxies and servers tend to log.
    net::HttpRequest request{net::Method::kPost,
                             endpoint_,
                             {"Content-Type: application/x-www-form-urlencoded"},
                             signed_query("POST", all, access_key_secret_)};

    auto answer = send_api_request(request, timeout_);
    if (!answer) {
        // http_status stays 0 and code stays empty on this path, so retryable() depends on this
        // flag alone.
        err.unreached = answer.error().unreached;
        err.message =
            strprintf("request to %s failed: %s", endpoint_.c_str(), answer.error().detail.c_str());
        return std::unexpected(err);
    }
    err.http_status = answer->status;
    const std::string& response = answer->body;

    auto bounded = json::parse_bounded(response);
    // A body that cannot be parsed becomes a null value, which fails the object test below and is
    // reported through an excerpt.
    nlohmann::json parsed = bounded ? std::move(*bounded) : nlohmann::json();
    bool is_object = parsed.is_object();
    if (is_object) {
        err.request_id = json_text(parsed, "RequestId");
        err.code = json_text(parsed, "Code");
        err.message = json_text(parsed, "Message");
    }
    if (err.http_status >= 200 && err.http_status < 300) {
        if (is_object) return parsed;
        err.message = strprintf("unreadable answer (HTTP %ld): %s", err.http_status,
                                answer_excerpt(response).c_str());
        return std::unexpected(err);
    }
    // Without a service code the excerpt replaces any message read above, so a 502 with an HTML
    // page reads "HTTP 502: " and the start of that page.
    if (err.code.empty()) {
        err.message = strprintf("HTTP %ld: %s", err.http_status, answer_excerpt(response).c_str());
    }
    return std::unexpected(err);
}

}  // namespace certnook::dns
