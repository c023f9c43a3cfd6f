#pragma once
// The renewal loop's view of the CA's renewal information: the stored certificate of an entry,
// asked about at the CA that issues the service's certificates.
#include <functional>
#include <optional>

#include "acme/renewal_info_source.h"
#include "base/result.h"
#include "config/app_config.h"
#include "service/renewal_due.h"
#include "store/cert_store.h"

namespace certnook::service {

using RenewalInfoFn = std::function<Result<std::optional<AriWindow>>(const config::Domain&)>;

// Reads the entry's chain from `store` and asks `source` about its first certificate. Both
// must outlive the function.
RenewalInfoFn CaRenewalInfo(const store::CertStore& store, acme::RenewalInfoSource& source);

}  // namespace certnook::service
