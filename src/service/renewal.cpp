#include "service/renewal.h"

#include "log/log.h"

namespace certnook::service {
namespace {

// True when the issuance went through; a failure is logged and the entry left for next pass.
bool issue_logged(const config::Domain& domain, const RenewalDeps& deps) {
    auto issued = deps.issue(domain);
    if (issued) return true;
    log::linef("Failed to apply certificate, Domain: %s: %s", domain.Name.c_str(),
               issued.error().message.c_str());
    return false;
}

}  // namespace

void RefreshCertOnce(const config::Domain& domain, const RenewalDeps& deps) {
    if (!deps.entry_complete(domain) && !issue_logged(domain, deps)) return;
    auto not_after = deps.not_after(domain);
    log::line("Checking if the certificate is expired, Domain: " + domain.Name);
    if (!due_for_renewal(not_after, deps.now())) return;
    log::line("Apply for a certificate that is about to expire, domain name: " + domain.Name);
    issue_logged(domain, deps);
}

void RefreshCert(const std::optional<std::vector<config::Domain>>& domains,
                 const RenewalDeps& deps) {
    if (!domains) return;
    for (const config::Domain& domain : *domains) RefreshCertOnce(domain, deps);
}

void AutoRefreshCert(Ticker& ticker, const std::optional<std::vector<config::Domain>>& domains,
                     const RenewalDeps& deps) {
    log::line("Start auto refresh cert");
    while (true) {
        ticker.Wait();
        RefreshCert(domains, deps);
    }
}

}  // namespace certnook::service
