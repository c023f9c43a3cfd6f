#pragma once
// A model of the CA's order limits (Let's Encrypt's, by default), so that the renewal scheduler
// spreads a backlog instead of spending the account's limits and meeting rateLimited answers:
//   - new orders per account per 3 hours;
//   - new certificates per registered domain per 7 days (a renewal of an unchanged set of names
//     counts toward it but is never refused by it);
//   - certificates per exact set of names per 7 days;
//   - failed authorizations per identifier per hour.
// Renewals the CA's renewal information scheduled (ARI, with `replaces`) are exempt from all of
// them, as Let's Encrypt exempts them; they still count. Not thread-safe: one owner.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace certnook::service {

struct CaLimitSettings {
    int orders_per_account = 300;
    std::chrono::seconds orders_per_account_window = std::chrono::hours(3);
    int certificates_per_domain = 50;
    std::chrono::seconds certificates_per_domain_window = std::chrono::days(7);
    int certificates_per_name_set = 5;
    std::chrono::seconds certificates_per_name_set_window = std::chrono::days(7);
    int failed_authorizations = 5;
    std::chrono::seconds failed_authorizations_window = std::chrono::hours(1);
};

// What the scheduler knows of an order before placing it.
struct PlannedOrder {
    std::vector<std::string> names;  // the entry's host names, as configured
    bool renewal = false;            // the same set of names as the entry's current certificate
    bool ari = false;                // placed inside the CA's suggested window, with `replaces`
};

class CaLimits {
  public:
    explicit CaLimits(CaLimitSettings settings = {});

    // nullopt when the order may be placed at `now` without the model's limits refusing it;
    // else the earliest time it may.
    std::optional<std::chrono::sys_seconds> blocked_until(const PlannedOrder& order,
                                                          std::chrono::sys_seconds now) const;

    // An order placed at `now` (counts against the account's orders).
    void ordered(const PlannedOrder& order, std::chrono::sys_seconds now);
    // The order's certificate issued at `now` (counts against its registered domains and its
    // set of names).
    void issued(const PlannedOrder& order, std::chrono::sys_seconds now);
    // The order failed at `now`: counts one failed authorization for each of its names.
    void failed(const PlannedOrder& order, std::chrono::sys_seconds now);

    const CaLimitSettings& settings() const { return settings_; }

  private:
    CaLimitSettings settings_;
    // (the helper fills in the state)
};

}  // namespace certnook::service
