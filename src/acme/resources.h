#pragma once
// The ACME resources the client reads (RFC 8555 section 7.1, RFC 9773 section 4.2), parsed from
// their JSON.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace certnook::acme {

// A problem document (RFC 7807 / RFC 8555 section 6.7).
struct Problem {
    std::string type;
    std::string detail;
    std::string identifier;  // of a subproblem, when named
    std::vector<Problem> subproblems;
};

struct Directory {
    std::string new_nonce, new_account, new_order, terms_of_service;
    // Renewal information (RFC 9773): absent when the CA offers none.
    std::optional<std::string> renewal_info;
    // meta.profiles, name -> description or URL: absent when the CA offers none.
    std::optional<std::map<std::string, std::string>> profiles;
    std::string revoke_cert{};  // empty when the CA offers no revocation
};

struct Challenge {
    std::string type, url, token, status;
    std::optional<Problem> error;
};

struct Authorization {
    std::string url;
    std::string status;
    std::string host;  // identifier value, "*." restored for a wildcard
    std::vector<Challenge> challenges;
    const Challenge* find(const std::string& type) const;
};

struct Order {
    std::string url;
    std::string status;
    std::vector<std::string> authorizations;
    std::string finalize;
    std::string certificate;
    std::optional<Problem> error;
};

// The window in which the CA suggests renewing one certificate (RFC 9773).
struct RenewalInfo {
    std::string cert_id;  // of the certificate asked about (RFC 9773 CertID)
    std::chrono::sys_seconds window_start{};
    std::chrono::sys_seconds window_end{};
    std::string explanation_url;  // empty when the CA gave none
    // When to ask again, from the answer's Retry-After (capped as net/retry_after.h caps it).
    std::optional<std::chrono::milliseconds> retry_after;
};

Result<Problem> parse_problem(const std::string& json);
Result<Directory> parse_directory(const std::string& json);
Result<Authorization> parse_authorization(const std::string& json, const std::string& url);
Result<Order> parse_order(const std::string& json, const std::string& url);
// The "status" of an account object.
Result<std::string> parse_account_status(const std::string& json);
// A renewal-info answer's body and Retry-After header. A window needs both ends in RFC 3339
// and an end not before its start (fractions of a second are dropped).
Result<RenewalInfo> parse_renewal_info(const std::string& json, const std::string& retry_after,
                                       std::chrono::system_clock::time_point now);

// "type :: detail", with the subproblems after it.
std::string problem_text(const Problem& p);

}  // namespace certnook::acme
