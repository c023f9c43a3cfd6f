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
// A limit of 0 or less is off. An event counts while now < its time + the window.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace certnook::store {
class CertStore;
}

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
    using Time = std::chrono::sys_seconds;
    using Id = std::uint32_t;

    // The times of one key's events, oldest first. Those out of the window are dropped as the
    // key records and by a sweep once per longest window, so memory follows the live events.
    class Window {
      public:
        void add(Time at, std::chrono::seconds window);
        void prune(Time now, std::chrono::seconds window);
        // When the window next holds fewer than `limit` events; nullopt when it does now.
        std::optional<Time> free_at(int limit, std::chrono::seconds window, Time now) const;

      private:
        std::vector<Time> times_;
        std::size_t head_ = 0;  // times_ before it have left the window
    };
    // One name as configured, resolved once: its lowercased form, the identifier its
    // authorization has ("*." dropped) and its registered domain.
    struct NameIds {
        Id name;
        Id identifier;
        Id domain;
    };
    // An order's names as given, resolved once: its exact set of names (lowercased, sorted,
    // unique), its distinct authorization identifiers and registered domains, and the
    // identifier of each authorization (one per distinct name: "x" and "*.x" are two for "x").
    struct OrderIds {
        Id name_set;
        std::vector<Id> identifiers;
        std::vector<Id> domains;
        std::vector<Id> authorizations;
    };
    struct IdsHash {
        std::size_t operator()(const std::vector<Id>& ids) const noexcept;
    };

    const OrderIds& ids_of(const PlannedOrder& order) const;
    const NameIds& name_ids(const std::string& name) const;
    void sweep(Time now);

    CaLimitSettings settings_;
    Window orders_;
    std::vector<Window> by_domain_;      // by domain id
    std::vector<Window> by_name_set_;    // by name set id
    std::vector<Window> by_identifier_;  // by name id: failed authorizations
    Time next_sweep_{};
    // Caches that lookups fill too, so that a call costs one lookup of the order's names and
    // each name is lowercased and its registered domain found once. They hold the names and
    // orders seen (the configured entries'), not events.
    mutable std::string order_key_;  // the names joined with NULs, reused
    mutable std::unordered_map<std::string, OrderIds> orders_seen_;
    mutable std::unordered_map<std::string, NameIds> names_;
    mutable std::unordered_map<std::string, Id> name_index_;
    mutable std::unordered_map<std::string, Id> domain_index_;
    mutable std::unordered_map<std::vector<Id>, Id, IdsHash> name_set_index_;
};

// Whether an issuance's failure is one the CA counts against the names: a validation it refused
// (an authorization gone invalid, or a problem of a validation kind). Other failures (the DNS
// provider's API, etcd, another instance holding the entry) never reached a validation.
bool counts_as_failed_authorization(const Error& error);

// Where the CA account's orders are counted beside this process's own model: on a store other
// instances share, the store's count (CertStore::CountedOrders). Null functions: the process's
// model is the whole count.
struct OrderLedger {
    // The orders counted at or after `since`.
    std::function<Result<std::vector<std::chrono::sys_seconds>>(std::chrono::sys_seconds since)>
        read;
    // Counts one placed at `at`; those before `since` may be forgotten.
    std::function<Status(std::chrono::sys_seconds at, std::chrono::sys_seconds since)> add;
};

// The store's count when other instances share it; none for a store of one process.
OrderLedger store_order_ledger(store::CertStore& store);

// One model of the CA's limits for a whole process, shared by the renewal loop and the refresh
// route (so a run of refreshes cannot spend what the renewals need, nor the other way round),
// and safe to call from any thread. With a ledger the account's orders are counted across the
// cluster: an order is held back while the ledger's count (as last read) is full too.
class SharedCaLimits {
  public:
    using Time = std::chrono::sys_seconds;
    explicit SharedCaLimits(CaLimitSettings settings = {}, OrderLedger ledger = {});

    // nullopt when the order may go at `now`, else the time it may. Counts nothing: a caller
    // that goes on has the order counted by Placed once it is placed (a refresh that ends
    // before its order, held back or refused by the DNS provider, spends nothing).
    std::optional<Time> blocked_until(const PlannedOrder& order, Time now) const;
    // Lets the order go at `now` and counts it at once, unless the limits hold it back: then
    // the time it may go. For the renewal workers, whose queue must not hand out more than the
    // limits allow before the first of them is placed; this thread's Placed then counts it no
    // more, until `ended`.
    std::optional<Time> take(const PlannedOrder& order, Time now);
    void ordered(const PlannedOrder& order, Time now);
    // An issuance the model let go ended: counts a certificate, or failed authorizations when
    // the CA refused a validation (counts_as_failed_authorization); nothing for other failures.
    void ended(const PlannedOrder& order, const Status& outcome, Time now);

    // Reads the ledger's count again (no-op without a ledger); a failed read keeps the last one
    // and is logged once until a read succeeds.
    void Refresh(Time now);
    // An order is being placed at `now` (under the entry's claim): counted in the model, unless
    // this thread's take() counted it, and in the ledger.
    void Placed(Time now);

    const CaLimitSettings& settings() const { return settings_; }

  private:
    std::optional<Time> blocked_locked(const PlannedOrder& order, Time now) const;

    const CaLimitSettings settings_;
    const OrderLedger ledger_;
    mutable std::mutex mu_;
    CaLimits model_;
    std::vector<Time> counted_;  // the ledger's orders as last read, oldest first
    bool read_failing_ = false;
};

}  // namespace certnook::service
