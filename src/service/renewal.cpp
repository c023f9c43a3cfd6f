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

void RenewalLoop::RefreshCertOnce(const config::Domain& domain) {
    if (!deps_.entry_complete(domain) && !issue_logged(domain, deps_)) return;
    auto validity = deps_.validity(domain);
    log::line("Checking if the certificate is expired, Domain: " + domain.Name);
    const SysNanos now = deps_.now();
    auto ca_time = ca_times_.renew_at(domain, validity, deps_);
    DueTime due =
        ca_time ? ca_window_due(validity, *ca_time, now) : lifetime_due(domain.Name, validity, now);
    if (!due.due) return;
    if (due.reason == DueReason::kCaWindow)
        log::line("Renew at the time the CA suggested, domain name: " + domain.Name);
    else
        log::line("Apply for a certificate that is about to expire, domain name: " + domain.Name);
    issue_logged(domain, deps_);
}

void RenewalLoop::RefreshCert(const std::optional<std::vector<config::Domain>>& domains) {
    if (!domains) return;
    for (const config::Domain& domain : *domains) RefreshCertOnce(domain);
}

void AutoRefreshCert(Ticker& ticker, const std::optional<std::vector<config::Domain>>& domains,
                     const RenewalDeps& deps) {
    log::line("Start auto refresh cert");
    RenewalLoop loop(deps);
    while (true) {
        ticker.Wait();
        loop.RefreshCert(domains);
    }
}

}  // namespace certnook::service
