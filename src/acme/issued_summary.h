#pragma once
// The closing line of a successful issuance, read back from what the store now holds.
#include <string>

#include "config/app_config.h"
#include "store/cert_store.h"

namespace certnook::acme {

// "certificate for NAME saved to DIR, valid until 2027-03-15T10:00:00Z (2 hosts)", counting the
// names the stored certificate holds.
std::string IssuedSummary(const store::CertStore& store, const config::Domain& domain);

}  // namespace certnook::acme
