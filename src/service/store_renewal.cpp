#include "service/store_renewal.h"

namespace certnook::service {

RenewalDeps StoreRenewalDeps(const store::CertStore& store,
                             std::function<Status(const config::Domain&)> issue) {
    RenewalDeps deps;
    deps.entry_complete = [&store](const config::Domain& domain) {
        return store.IsComplete(domain);
    };
    deps.not_after = [&store](const config::Domain& domain) { return store.NotAfter(domain); };
    deps.issue = std::move(issue);
    return deps;
}

}  // namespace certnook::service
