#include "dns/alidns_client.h"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "config/env_lookup.h"
#include "json/bounded_parse.h"
#include "log/log.h"

namespace certnook::dns {
namespace {

constexpr size_t kMaxResponseBytes = 4 << 20;  // zone listings are far smaller

void curl_global_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    size_t n = size * count;
    if (body->size() + n > kMaxResponseBytes) return 0;  // makes curl fail the transfer
    body->append(data, n);
    return n;
}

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
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    return format("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
}

// Keeps an unexpected answer readable in one log line without flooding it.
std::string excerpt(const std::string& body) {
    std::string out;
    for (char c : body.substr(0, 200)) out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    if (body.size() > 200) out += "...";
    return out;
}

std::string json_text(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

std::string ApiError::text() const {
    if (!code.empty())
        return format("alicloud: %s: %s: %s", action.c_str(), code.c_str(), message.c_str());
    return format("alicloud: %s: %s", action.c_str(), message.c_str());
}

bool ApiError::retryable() const {
    if (starts_with(code, "Throttling")) return true;
    if (http_status >= 500) return true;
    return unreached;
}

std::string api_timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    auto day = floor<days>(when);
    year_month_day ymd{day};
    hh_mm_ss hms{floor<seconds>(when - day)};
    return format("%04d-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<int>(ymd.year()),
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
        endpoint = config::env_or_file("CERTNOOK_ALIDNS_ENDPOINT").value_or(kDefaultAlidnsEndpoint);
    }
    if (!starts_with(endpoint, "https://") && !starts_with(endpoint, "http://")) {
        return fail(format("endpoint %s is not an http(s) URL", endpoint.c_str()));
    }
    size_t host_start = endpoint.find("://") + 3;
    if (endpoint.size() == host_start || endpoint[host_start] == '/') {
        return fail(format("endpoint %s has no host", endpoint.c_str()));
    }
    if (endpoint.find('/', host_start) == std::string::npos) endpoint += '/';
    AlidnsClient client;
    client.access_key_id_ = std::move(access_key_id);
    client.access_key_secret_ = std::move(access_key_secret);
    client.endpoint_ = std::move(endpoint);
    client.timeout_ = timeout;
    return client;
}

Result<nlohmann::json> AlidnsClient::Call(const std::string& action, const Params& params) const {
    auto r = Invoke(action, params);
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

ApiResult<nlohmann::json> AlidnsClient::Invoke(const std::string& action,
                                               const Params& params) const {
    auto delay = retry_.first_delay;
    for (int attempt = 1;; ++attempt) {
        auto r = InvokeOnce(action, params);
        if (r || attempt >= retry_.attempts || !r.error().retryable()) return r;
        log::infof("alicloud: %s failed (%s), retrying in %lld ms", action.c_str(),
                   r.error().code.empty() ? r.error().message.c_str() : r.error().code.c_str(),
                   static_cast<long long>(delay.count()));
        std::this_thread::sleep_for(delay);
        delay = std::min(delay * 2, retry_.max_delay);
    }
}

ApiResult<nlohmann::json> AlidnsClient::InvokeOnce(const std::string& action,
                                                   const Params& params) const {
    curl_global_once();
    ApiError err;
    err.action = action;

    Params all = common_params(action, access_key_id_);
    for (const auto& [k, v] : params) all[k] = v;
    // POST keeps record values out of URLs that proxies and servers tend to log.
    std::string body = signed_query("POST", all, access_key_secret_);

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        err.message = "cannot create an HTTP handle";
        return std::unexpected(err);
    }
    std::string response;
    char curl_error[CURL_ERROR_SIZE] = {0};
    struct curl_slist* headers =
        curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers,
                                                                             curl_slist_free_all);
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, endpoint_.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "certnook");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curl_error);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count() * 1000));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(timeout_.count() > 0 ? timeout_.count() * 1000 : 30000));

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        const char* why = curl_error[0] ? curl_error : curl_easy_strerror(rc);
        bool no_contact = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                          rc == CURLE_COULDNT_RESOLVE_PROXY;
        err.unreached = no_contact;
        err.message = format("request to %s failed: %s", endpoint_.c_str(), why);
        return std::unexpected(err);
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &err.http_status);

    auto bounded = json::parse_bounded(response);
    nlohmann::json parsed = bounded ? std::move(*bounded) : nlohmann::json();
    bool is_object = parsed.is_object();
    if (is_object) {
        err.request_id = json_text(parsed, "RequestId");
        err.code = json_text(parsed, "Code");
        err.message = json_text(parsed, "Message");
    }
    if (err.http_status >= 200 && err.http_status < 300) {
        if (is_object) return parsed;
        err.message =
            format("unreadable answer (HTTP %ld): %s", err.http_status, excerpt(response).c_str());
        return std::unexpected(err);
    }
    if (err.code.empty()) {
        err.message = format("HTTP %ld: %s", err.http_status, excerpt(response).c_str());
    }
    return std::unexpected(err);
}

}  // namespace certnook::dns
