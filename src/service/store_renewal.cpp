#include "service/store_renewal.h"

#include "store/cert_info.h"
#include "store/entry_checks.h"
#include "store/store_path.h"

namespace certnook::service {

RenewalDeps StoreRenewalDeps(const store::CertStore& store,
                             std::function<Status(const config::Domain&)> issue) {
    RenewalDeps deps;
    deps.entry_complete = [&store](const config::Domain& domain) {
        auto lock = store.lock_for_read(domain.Name);
        return store::ValidExist(store.entry_dir(domain.Name), domain);
    };
    deps.not_after = [&store](const config::Domain& domain) {
        auto lock = store.lock_for_read(domain.Name);
        auto info = store::join_path(store.entry_dir(domain.Name), "info.json");
        return store::ParseCertInfo(info, domain).Info.NotAfter;
    };
    deps.issue = std::move(issue);
    return deps;
}

}  // namespace certnook::service
