#include "service/store_renewal.h"

#include "store/issuance_record.h"

namespace certnook::service {

RenewalDeps StoreRenewalDeps(const store::CertStore& store,
                             std::function<Status(const config::Domain&)> issue) {
    RenewalDeps deps;
    deps.entry_complete = [&store](const config::Domain& domain) {
        return store.IsComplete(domain);
    };
    deps.validity = [&store](const config::Domain& domain) { return store.Validity(domain); };
    deps.issue = std::move(issue);
    deps.store_waits = [&store] { return store.WritesWait(); };
    deps.load_record = [&store](const config::Domain& domain) {
        return store::ReadRenewalRecord(store, domain.Name);
    };
    // The store writes it under the entry's reader locks, so a save does not settle the entry
    // (removing stray temporary files) while the record is being staged.
    deps.save_record = [&store](const config::Domain& domain, const store::RenewalRecord& record) {
        return store::WriteRenewalRecord(store, domain.Name, record);
    };
    deps.issuances = [&store](const config::Domain& domain) {
        return store::ReadIssuances(store, domain.Name);
    };
    return deps;
}

}  // namespace certnook::service
