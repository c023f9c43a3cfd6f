#pragma once
// ACME Renewal Information (RFC 9773): the window in which the CA suggests renewing one
// certificate, asked for without signing at <renewalInfo>/<CertID>.
#include <chrono>
#include <optional>
#include <string>

#include "base/result.h"
#include "net/http_client.h"

namespace certnook::acme {

struct RenewalInfo {
    std::chrono::sys_seconds window_start{};
    std::chrono::sys_seconds window_end{};
    std::string explanation_url;  // empty when the CA gave none
    // When to ask again, from the answer's Retry-After (capped as net/retry_after.h caps it).
    std::optional<std::chrono::milliseconds> retry_after;
};

// The answer's body and Retry-After header. A window needs both ends in RFC 3339 and an end not
// before its start (fractions of a second are dropped).
Result<RenewalInfo> parse_renewal_info(const std::string& body, const std::string& retry_after,
                                       std::chrono::system_clock::time_point now);

// GET <renewal_info_url>/<cert_id>. A request without an answer, an answer of 400 and above
// or a malformed one is an error naming the URL (with the CA's problem type and Retry-After
// time kept in the error when given).
Result<RenewalInfo> FetchRenewalInfo(net::HttpClient& http, const std::string& renewal_info_url,
                                     const std::string& cert_id);

}  // namespace certnook::acme
