/*
 * Builds the URL of one certificate's renewal information, fetches it and hands the body and
 * Retry-After header to parse_renewal_info.
 */
#include "acme/renewal_info.h"

#include "acme/answer_error.h"
#include "base/strings.h"

namespace certnook::acme {

Result<RenewalInfo> FetchRenewalInfo(net::HttpClient& http, const std::string& renewal_info_url,
                                     const std::string& cert_id) {
    // A base ending in "/ari" and one ending in "/ari/" both give "/ari/<cert_id>".
    const std::string url = ends_with(renewal_info_url, "/") ? renewal_info_url + cert_id
                                                             : renewal_info_url + "/" + cert_id;
    auto r = http.Get(url);
    if (!r) return fail("renewal information: " + r.error().message);
    if (r->status >= 400) return std::unexpected(answer_error("GET", url, *r));
    auto info = parse_renewal_info(r->body, r->header("retry-after"),
                                   std::chrono::system_clock::now());
    if (!info) return fail(info.error().message + " (GET " + url + ")");
    // parse_renewal_info leaves cert_id empty, so it is filled in from the argument.
    info->cert_id = cert_id;
    return info;
}

}  // namespace certnook::acme
