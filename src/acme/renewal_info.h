#pragma once
// Asking the CA for the renewal window of one certificate (RFC 9773 section 4.2): a GET
// without signing at <renewalInfo>/<CertID>.
#include <string>

#include "acme/resources.h"
#include "base/result.h"
#include "net/http_client.h"

namespace certnook::acme {

// GET <renewal_info_url>/<cert_id>. A request without an answer, an answer of 400 and above
// or a malformed one is an error naming the URL (with the CA's problem type and Retry-After
// time kept in the error when given).
Result<RenewalInfo> FetchRenewalInfo(net::HttpClient& http, const std::string& renewal_info_url,
                                     const std::string& cert_id);

}  // namespace certnook::acme
