#pragma once
// The CA's renewal time for each entry's current certificate: asked for when the kept answer is
// missing, for another certificate or stale, no more often than the CA asks (at least daily),
// with back-off while asking fails; kept in the entry's renewal.json so that a restart neither
// draws a new time nor asks again at once.
#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>

#include "config/app_config.h"
#include "service/renewal_deps.h"
#include "store/cert_info.h"
#include "store/renewal_record.h"

namespace certnook::service {

// The time kept in `record` when it is for the certificate with `validity`; nullopt otherwise
// (the lifetime rule decides).
std::optional<std::chrono::sys_seconds> kept_renewal_time(
    const std::optional<store::RenewalRecord>& record, const store::CertInfoDetails& validity);

class RenewalInfoTracker {
  public:
    // The time to renew the certificate with `validity` at, as the CA suggested it; nullopt
    // when the lifetime rule decides (no renewal information, the CA offers none, or the last
    // ask failed).
    std::optional<std::chrono::sys_seconds> renew_at(const config::Domain& domain,
                                                     const store::CertInfoDetails& validity,
                                                     const RenewalDeps& deps);

  private:
    struct Entry {
        bool loaded = false;
        std::optional<store::RenewalRecord> record;
        std::chrono::sys_seconds hold_until{};  // no ask before (after a failure, or no offer)
        int failures = 0;                       // failed asks in a row
    };

    void ask(const config::Domain& domain, const store::CertInfoDetails& validity,
             const RenewalDeps& deps, Entry& entry);
    void ask_failed(const config::Domain& domain, const std::string& why,
                    std::chrono::sys_seconds now, Entry& entry);

    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace certnook::service
