#pragma once
// The body of a newOrder request (RFC 8555 section 7.4) with the two optional fields certnook
// sends: "profile" (ACME profiles) and "replaces" (RFC 9773 section 5).
#include <string>
#include <vector>

#include "base/result.h"

namespace certnook::acme {

struct OrderOptions {
    std::string profile;   // empty: the CA's default profile
    std::string replaces;  // CertID of the certificate this order renews; empty: none
};

// {"identifiers":[{"type":"dns","value":NAME}...]} with "profile" and "replaces" when set.
std::string new_order_payload(const std::vector<std::string>& names, const OrderOptions& options);

// Whether a refused newOrder was refused for its "replaces" field: alreadyReplaced, or a
// malformed request (or an answer without a problem type) whose text names the field. Such an
// order is placed again without it.
bool refuses_replaces(const Error& error);

}  // namespace certnook::acme
