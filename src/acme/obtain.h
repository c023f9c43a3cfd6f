#pragma once
// One certificate order from names to PEM: order, DNS-01 for every authorization at once,
// finalisation with a new RSA-2048 key, download.
#include <chrono>
#include <string>
#include <vector>

#include "acme/challenge_dns.h"
#include "acme/client.h"
#include "base/result.h"
#include "store/issued_cert.h"

namespace certnook::acme {

struct ObtainTiming {
    // After finalisation, how long the certificate may take and how often it is asked for.
    std::chrono::milliseconds cert_timeout{30000};
    std::chrono::milliseconds cert_poll{500};
    // Polling of authorizations when the server sets no Retry-After, and the bound of it all.
    std::chrono::milliseconds authz_poll{500};
    std::chrono::milliseconds authz_timeout{std::chrono::minutes(10)};
};

// Needs a registered client. The TXT records it publishes are removed before it returns,
// whatever the outcome. An order whose "replaces" the CA refuses is placed again without it.
// The result is the record the store saves as it is.
Result<store::IssuedCert> ObtainCertificate(AcmeClient& client, ChallengeDns& dns,
                                            const std::vector<std::string>& hosts,
                                            const OrderOptions& options = {},
                                            const ObtainTiming& timing = {});

}  // namespace certnook::acme
