#pragma once
// The renewal loop's view of the real certificate store.
#include <functional>

#include "service/renewal.h"
#include "store/cert_store.h"

namespace certnook::service {

// Checks each entry with the store's IsComplete and Validity (under the entry's read lock, so
// a save in progress is never seen half done), keeps the CA's renewal times in the entry's
// renewal.json and issues through `issue`. No renewal information until `renewal_info` is set.
RenewalDeps StoreRenewalDeps(const store::CertStore& store,
                             std::function<Status(const config::Domain&)> issue);

}  // namespace certnook::service
