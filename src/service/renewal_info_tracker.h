#pragma once
// The CA's renewal time for each entry's current certificate: asked for when the kept answer is
// missing, for another certificate or stale, no more often than the CA asks (at least daily),
// with back-off while asking fails (the CA's Retry-After when it gave one); kept in the entry's
// renewal.json so that a restart neither draws a new time nor asks again at once.
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>

#include "base/result.h"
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
    // One entry's kept answer and ask state; stays where it is for the tracker's life, so a
    // caller may keep a reference instead of looking the entry up at every look.
    struct Slot {
        std::string name;
        std::optional<store::RenewalRecord> record;
        std::chrono::sys_seconds hold_until{};  // no ask before (after a failure, or no offer)
        int failures = 0;                       // failed asks in a row
    };

    // Which asks go first when a look cannot make them all: certificates the CA was never asked
    // about (earliest end first), then the answers longest overdue.
    using AskOrder = std::tuple<int, std::chrono::sys_seconds>;

    // The entry's slot, its kept record read on first use.
    Slot& slot(const config::Domain& domain, const RenewalDeps& deps);

    // Whether the CA is to be asked about the certificate with `validity` at `now`, and in
    // which order; nullopt: the kept answer holds.
    static std::optional<AskOrder> ask_wanted(const Slot& slot,
                                              const store::CertInfoDetails& validity,
                                              std::chrono::sys_seconds now);

    // Asks the CA and keeps its answer (or the failure's back-off).
    static void ask(Slot& slot, const config::Domain& domain,
                    const store::CertInfoDetails& validity, const RenewalDeps& deps);

    // The time to renew the certificate with `validity` at, as the CA suggested it; nullopt
    // when the lifetime rule decides (the CA offers none, the last ask failed, or it was not
    // asked about this certificate yet). Asks nothing.
    static std::optional<std::chrono::sys_seconds> renew_at(const Slot& slot,
                                                            const store::CertInfoDetails& validity);

  private:
    static void ask_failed(Slot& slot, const Error& why, std::chrono::sys_seconds now);

    std::unordered_map<std::string, Slot> slots_;
};

}  // namespace certnook::service
