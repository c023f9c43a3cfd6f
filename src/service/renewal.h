#pragma once
// The renewal loop: at every tick the scheduler (renewal_scheduler.h) looks at every configured
// entry, and a pool of workers issues the entries that are due, most urgent first, as far as
// the CA's limits allow. An issuance that fails is logged; the entry is queued again at the
// next look. The log says one line per look and lines only for entries acted on.
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/result.h"
#include "config/app_config.h"
#include "service/ca_limits.h"
#include "service/renewal_deps.h"
#include "service/renewal_scheduler.h"
#include "service/ticker.h"

namespace certnook::service {

// Renewals at once: 4, or CERTNOOK_RENEW_CONCURRENCY (1 to 64, also as
// CERTNOOK_RENEW_CONCURRENCY_FILE). A value that is set but unusable is an error.
Result<int> renew_concurrency_from_env();

// Issues one job from the scheduler on this thread and reports its outcome back.
void RunRenewalJob(RenewalScheduler& scheduler, const RenewalJob& job, const RenewalDeps& deps);

// One look and every job it lets go, one after another on the calling thread.
class RenewalLoop {
  public:
    explicit RenewalLoop(RenewalDeps deps, CaLimitSettings limits = {})
        : deps_(deps), scheduler_(std::move(deps), limits) {}

    // doRefreshCertOnce: checks one entry and issues for it when needed.
    void RefreshCertOnce(const config::Domain& domain);

    // One look at the entries and the issuances it finds due.
    void RefreshCert(const std::optional<std::vector<config::Domain>>& domains);

  private:
    RenewalDeps deps_;
    RenewalScheduler scheduler_;
};

// The configured entries as they are now; each look takes one list for its whole course.
using DomainsSource =
    std::function<std::shared_ptr<const std::optional<std::vector<config::Domain>>>()>;

// Logs "Start auto refresh cert", then looks at the entries at every tick (and whenever
// ticker.Wake() asks, after a reload), for ever, with `concurrency` workers issuing what is due.
[[noreturn]] void AutoRefreshCert(Ticker& ticker, const DomainsSource& domains,
                                  const RenewalDeps& deps, int concurrency = 4);

}  // namespace certnook::service
