#pragma once
// Cheap checks before the certificate authority is contacted: a failure here costs no account,
// no order and none of the CA's rate limits, which a certificate thrown away at the end would.
#include <string>
#include <vector>

#include "acme/challenge_dns.h"
#include "base/result.h"
#include "store/cert_store.h"

namespace certnook::acme {

// The entry's store folder can be made and written, and the DNS side can publish the record
// of every host (for Alibaba Cloud DNS: a zone of the account holds it). A host without an
// ASCII form fails the entry, naming the host and why; no hosts at all is "no domains to
// obtain a certificate for".
Status CheckBeforeOrder(const store::CertStore& store, const std::string& name,
                        const std::vector<std::string>& hosts, ChallengeDns& dns);

}  // namespace certnook::acme
