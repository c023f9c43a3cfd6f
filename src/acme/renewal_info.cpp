#include "acme/renewal_info.h"

#include "acme/answer_error.h"
#include "base/log_excerpt.h"
#include "base/strings.h"
#include "json/bounded_parse.h"
#include "net/retry_after.h"
#include "x509/cert_time.h"

namespace certnook::acme {
namespace {

using Json = nlohmann::json;

Result<std::chrono::sys_seconds> window_time(const Json& window, const char* key) {
    auto it = window.find(key);
    if (it == window.end() || !it->is_string())
        return fail(strprintf("renewal information: suggestedWindow has no \"%s\" time", key));
    auto instant = x509::parse_rfc3339(it->get<std::string>());
    if (!instant)
        return fail(strprintf("renewal information: suggestedWindow \"%s\" is not an RFC 3339 "
                              "time: %s",
                              key, log_excerpt(it->get<std::string>(), 64).c_str()));
    return instant->seconds;
}

std::string joined_url(const std::string& base, const std::string& cert_id) {
    return ends_with(base, "/") ? base + cert_id : base + "/" + cert_id;
}

}  // namespace

Result<RenewalInfo> parse_renewal_info(const std::string& body, const std::string& retry_after,
                                       std::chrono::system_clock::time_point now) {
    auto j = json::parse_bounded(body);
    if (!j) return fail("renewal information: malformed JSON: " + j.error().message);
    if (!j->is_object()) return fail("renewal information: the answer is not a JSON object");
    auto window = j->find("suggestedWindow");
    if (window == j->end() || !window->is_object())
        return fail("renewal information: the answer has no suggestedWindow");
    auto start = window_time(*window, "start");
    if (!start) return std::unexpected(start.error());
    auto end = window_time(*window, "end");
    if (!end) return std::unexpected(end.error());
    if (*end < *start)
        return fail("renewal information: suggestedWindow ends before it starts");
    RenewalInfo info{*start, *end, "", net::parse_retry_after(retry_after, now)};
    if (auto url = j->find("explanationURL"); url != j->end() && url->is_string())
        info.explanation_url = url->get<std::string>();
    return info;
}

Result<RenewalInfo> FetchRenewalInfo(net::HttpClient& http, const std::string& renewal_info_url,
                                     const std::string& cert_id) {
    const std::string url = joined_url(renewal_info_url, cert_id);
    auto r = http.Get(url);
    if (!r) return fail("renewal information: " + r.error().message);
    if (r->status >= 400) return std::unexpected(answer_error("GET", url, *r));
    auto info = parse_renewal_info(r->body, r->header("retry-after"), std::chrono::system_clock::now());
    if (!info) return fail(info.error().message + " (GET " + url + ")");
    return info;
}

}  // namespace certnook::acme
