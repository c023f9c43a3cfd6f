#pragma once
// The renewal loop: at every tick, each configured entry in order is issued when its store files
// are incomplete, and again when its stored certificate is due (renewal_due.h: the lifetime rule,
// or the CA's suggested time where the CA gives one). An issuance that fails is logged and the
// pass goes on; the entry is tried again at the next pass.
#include <optional>
#include <utility>
#include <vector>

#include "config/app_config.h"
#include "service/renewal_deps.h"
#include "service/renewal_due.h"
#include "service/renewal_info_tracker.h"
#include "service/ticker.h"

namespace certnook::service {

// One loop's memory between passes: what the CA said and when to ask it again. A new loop (a
// restart) starts from what the entries' renewal.json files kept.
class RenewalLoop {
  public:
    explicit RenewalLoop(RenewalDeps deps) : deps_(std::move(deps)) {}

    // doRefreshCertOnce: checks one entry and issues for it when needed.
    void RefreshCertOnce(const config::Domain& domain);

    // One pass over the entries, in list order, one after another.
    void RefreshCert(const std::optional<std::vector<config::Domain>>& domains);

  private:
    RenewalDeps deps_;
    RenewalInfoTracker ca_times_;
};

// Logs "Start auto refresh cert", then makes one pass per tick, for ever.
[[noreturn]] void AutoRefreshCert(Ticker& ticker,
                                  const std::optional<std::vector<config::Domain>>& domains,
                                  const RenewalDeps& deps);

}  // namespace certnook::service
