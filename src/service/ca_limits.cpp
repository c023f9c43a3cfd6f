/*
 * Tracks recent orders, certificates and failed authorizations in sliding time windows and works
 * out when the next order would fit under the certificate authority's limits. CaLimits turns
 * names, domains and name sets into small integer ids that index vectors of windows; blocked_until
 * reads the windows, while ordered, issued and failed add to them. SharedCaLimits guards that
 * model with a mutex and adds the order times read from a ledger shared with other instances. A
 * job that calls take must reach Placed and ended on the same thread, because a thread-local
 * marker links the three.
 */
#include "service/ca_limits.h"

#include <algorithm>
#include <utility>

#include "acme/problem_types.h"
#include "acme/registered_domain.h"
#include "log/log.h"
#include "store/cert_store.h"

namespace certnook::service {
namespace {

using Time = std::chrono::sys_seconds;

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Gives a new key the next number from 0 and a known key its old one. Ids stay dense only while
// nothing is erased from the index, and the window vectors are indexed by them.
std::uint32_t intern(std::unordered_map<std::string, std::uint32_t>& index, std::string key) {
    auto next = static_cast<std::uint32_t>(index.size());
    return index.try_emplace(std::move(key), next).first->second;
}

void sort_unique(std::vector<std::uint32_t>& ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// The later of two "free at" times; nullopt stands for "free now".
void take_later(std::optional<Time>& latest, std::optional<Time> other) {
    if (other && (!latest || *other > *latest)) latest = other;
}

}  // namespace

void CaLimits::Window::add(Time at, std::chrono::seconds window) {
    prune(at, window);
    // A late report of an earlier event keeps the order.
    if (times_.empty() || at >= times_.back())
        times_.push_back(at);
    else
        times_.insert(
            std::upper_bound(times_.begin() + static_cast<std::ptrdiff_t>(head_), times_.end(), at),
            at);
}

// Expired events are first skipped by moving head_, and the vector is compacted only once at least
// 32 skipped entries make up half of it or more. This spares an erase at the front for each event;
// times_ before head_ is therefore stale and must not be read.
void CaLimits::Window::prune(Time now, std::chrono::seconds window) {
    while (head_ < times_.size() && times_[head_] + window <= now) ++head_;
    if (head_ == times_.size()) {
        times_.clear();
        head_ = 0;
    } else if (head_ >= 32 && head_ * 2 >= times_.size()) {
        times_.erase(times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

// Example: limit 3, window 60 s, events at 10, 20, 30 and 40, now 50. All four are live, the third
// newest is 20, so the answer is 80; by then only 30 and 40 remain. A limit of zero or less means
// no limit.
std::optional<Time> CaLimits::Window::free_at(int limit, std::chrono::seconds window,
                                              Time now) const {
    if (limit <= 0) return std::nullopt;
    // Searches by time because this const method cannot prune. An event exactly one window old is
    // already out, as in prune().
    auto live = std::upper_bound(times_.begin() + static_cast<std::ptrdiff_t>(head_), times_.end(),
                                 now - window);
    auto count = times_.end() - live;
    if (count < limit) return std::nullopt;
    // Free once all but limit - 1 of them have left: when the limit-th newest does.
    return *(times_.end() - limit) + window;
}

// The result depends on the order of the ids, so equal sets must arrive sorted alike, as ids_of()
// ensures.
std::size_t CaLimits::IdsHash::operator()(const std::vector<Id>& ids) const noexcept {
    std::size_t h = ids.size();
    for (Id id : ids) h = (h ^ id) * 0x100000001b3ull;
    return h;
}

CaLimits::CaLimits(CaLimitSettings settings) : settings_(settings) {}

// Cached under the spelling given. "*.Example.org" gets the name "*.example.org" and the
// identifier "example.org", so a wildcard shares its identifier with the plain name.
const CaLimits::NameIds& CaLimits::name_ids(const std::string& name) const {
    auto found = names_.find(name);
    if (found != names_.end()) return found->second;
    std::string lower = ascii_lowercase(name);
    std::string_view identifier = lower;
    if (identifier.starts_with("*.")) identifier.remove_prefix(2);
    NameIds ids;
    ids.identifier = intern(name_index_, std::string(identifier));
    ids.domain = intern(domain_index_, acme::registered_domain(lower));
    // Moved from last, because `identifier` is a view into `lower` and registered_domain() reads
    // it too.
    ids.name = intern(name_index_, std::move(lower));
    return names_.emplace(name, ids).first->second;
}

const CaLimits::OrderIds& CaLimits::ids_of(const PlannedOrder& order) const {
    // The zero byte after each name keeps {"ab", "c"} and {"a", "bc"} apart. The same names in
    // another order make another key here, yet end with the same name_set id because the ids are
    // sorted below.
    order_key_.clear();
    for (const auto& name : order.names) {
        order_key_ += name;
        order_key_ += '\0';
    }
    auto found = orders_seen_.find(order_key_);
    if (found != orders_seen_.end()) return found->second;
    std::vector<std::pair<Id, Id>> names;  // name, identifier
    OrderIds ids;
    for (const auto& name : order.names) {
        const NameIds& n = name_ids(name);
        names.emplace_back(n.name, n.identifier);
        ids.domains.push_back(n.domain);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::vector<Id> name_set;
    for (auto [name, identifier] : names) {
        name_set.push_back(name);
        // Repeats are kept on purpose: "example.org" with "*.example.org" gives two authorizations
        // for one identifier, and failed() records an event for each. `identifiers` drops the
        // repeat, as checking a window once is enough.
        ids.authorizations.push_back(identifier);
    }
    ids.identifiers = ids.authorizations;
    sort_unique(ids.identifiers);
    sort_unique(ids.domains);
    auto next = static_cast<Id>(name_set_index_.size());
    ids.name_set = name_set_index_.try_emplace(std::move(name_set), next).first->second;
    return orders_seen_.emplace(order_key_, std::move(ids)).first->second;
}

// Gives the latest time at which every limit that applies has room, or nullopt when none blocks.
// An order marked `ari` skips all of them.
std::optional<Time> CaLimits::blocked_until(const PlannedOrder& order, Time now) const {
    if (order.ari) return std::nullopt;
    const auto& s = settings_;
    std::optional<Time> latest =
        orders_.free_at(s.orders_per_account, s.orders_per_account_window, now);
    const OrderIds& ids = ids_of(order);
    // An id may be known before any event was recorded for it; without a window there is nothing
    // to wait for.
    if (ids.name_set < by_name_set_.size())
        take_later(latest,
                   by_name_set_[ids.name_set].free_at(s.certificates_per_name_set,
                                                      s.certificates_per_name_set_window, now));
    // A renewal is excused from the per-domain limit only; the account, name-set and failure
    // limits still hold it.
    if (!order.renewal) {
        for (Id d : ids.domains)
            if (d < by_domain_.size())
                take_later(latest, by_domain_[d].free_at(s.certificates_per_domain,
                                                         s.certificates_per_domain_window, now));
    }
    for (Id i : ids.identifiers)
        if (i < by_identifier_.size())
            take_later(latest, by_identifier_[i].free_at(s.failed_authorizations,
                                                         s.failed_authorizations_window, now));
    return latest;
}

// Only the account-wide window changes, so the order's names don't matter; Placed() relies on that
// when it passes an empty order.
void CaLimits::ordered(const PlannedOrder&, Time now) {
    sweep(now);
    orders_.add(now, settings_.orders_per_account_window);
}

void CaLimits::issued(const PlannedOrder& order, Time now) {
    sweep(now);
    const OrderIds& ids = ids_of(order);
    if (ids.name_set >= by_name_set_.size()) by_name_set_.resize(ids.name_set + 1);
    by_name_set_[ids.name_set].add(now, settings_.certificates_per_name_set_window);
    // Renewals are counted here too, although blocked_until() doesn't hold them to this limit.
    for (Id d : ids.domains) {
        if (d >= by_domain_.size()) by_domain_.resize(d + 1);
        by_domain_[d].add(now, settings_.certificates_per_domain_window);
    }
}

void CaLimits::failed(const PlannedOrder& order, Time now) {
    sweep(now);
    for (Id i : ids_of(order).authorizations) {
        if (i >= by_identifier_.size()) by_identifier_.resize(i + 1);
        by_identifier_[i].add(now, settings_.failed_authorizations_window);
    }
}

// Keys no longer used would otherwise keep their old events.
void CaLimits::sweep(Time now) {
    // Visiting every window is costly, so after a sweep the next waits for the longest of the four
    // windows. Results don't depend on it, since free_at() ignores expired events itself.
    if (now < next_sweep_) return;
    const auto& s = settings_;
    orders_.prune(now, s.orders_per_account_window);
    for (auto& w : by_domain_) w.prune(now, s.certificates_per_domain_window);
    for (auto& w : by_identifier_) w.prune(now, s.failed_authorizations_window);
    for (auto& w : by_name_set_) w.prune(now, s.certificates_per_name_set_window);
    next_sweep_ =
        now + std::max({s.orders_per_account_window, s.certificates_per_domain_window,
                        s.certificates_per_name_set_window, s.failed_authorizations_window});
}

bool counts_as_failed_authorization(const Error& error) {
    if (error.kind == acme::kAuthorizationInvalid) return true;
    for (const char* kind : acme::kValidationProblems)
        if (error.kind == kind) return true;
    return false;
}

// A store that is not shared yields empty functions, which Refresh() and Placed() test before
// calling. The lambdas keep a reference, so the store must outlive the ledger.
OrderLedger store_order_ledger(store::CertStore& store) {
    if (!store.shared()) return {};
    return {[&store](Time since) { return store.CountedOrders(since); },
            [&store](Time at, Time since) { return store.CountOrder(at, since); }};
}

SharedCaLimits::SharedCaLimits(CaLimitSettings settings, OrderLedger ledger)
    : settings_(settings), ledger_(std::move(ledger)), model_(settings) {}

namespace {
// The model whose take() counted the order this thread is about to place (a renewal worker's
// job), so that Placed does not count it twice; cleared when the job ends.
thread_local const SharedCaLimits* taken_here = nullptr;
}  // namespace

std::optional<Time> SharedCaLimits::blocked_until(const PlannedOrder& order, Time now) const {
    std::lock_guard lock(mu_);
    return blocked_locked(order, now);
}

// The caller must hold mu_. Combines the local model with the ledger's order times, using the same
// limit-th newest rule as Window::free_at().
std::optional<Time> SharedCaLimits::blocked_locked(const PlannedOrder& order, Time now) const {
    std::optional<Time> latest = model_.blocked_until(order, now);
    const int limit = settings_.orders_per_account;
    if (order.ari || limit <= 0) return latest;
    // The cluster's count holds this process's orders too: the later of the two answers.
    const Time since = now - settings_.orders_per_account_window;
    auto live = std::upper_bound(counted_.begin(), counted_.end(), since);
    if (counted_.end() - live >= limit)
        take_later(latest, *(counted_.end() - limit) + settings_.orders_per_account_window);
    return latest;
}

// Checking and counting happen under one lock, so two threads cannot both take the last free
// place. A returned time means nothing was counted.
std::optional<Time> SharedCaLimits::take(const PlannedOrder& order, Time now) {
    std::lock_guard lock(mu_);
    if (auto until = blocked_locked(order, now)) return until;
    model_.ordered(order, now);
    taken_here = this;
    return std::nullopt;
}

void SharedCaLimits::ordered(const PlannedOrder& order, Time now) {
    std::lock_guard lock(mu_);
    model_.ordered(order, now);
}

void SharedCaLimits::ended(const PlannedOrder& order, const Status& outcome, Time now) {
    // The marker is thread-local, so this clears it only when run on the thread that called
    // take().
    if (taken_here == this) taken_here = nullptr;
    std::lock_guard lock(mu_);
    if (outcome)
        model_.issued(order, now);
    else if (counts_as_failed_authorization(outcome.error()))
        model_.failed(order, now);
}

void SharedCaLimits::Refresh(Time now) {
    if (!ledger_.read) return;
    // The ledger is read before locking, so a slow read doesn't hold up threads asking
    // blocked_until() or take().
    auto times = ledger_.read(now - settings_.orders_per_account_window);
    std::lock_guard lock(mu_);
    if (!times) {
        // Logs only the first of a run of failures; a successful read arms the warning again.
        // counted_ is left as it was.
        if (!read_failing_)
            log::linef("[WARNING] The CA orders the other instances counted cannot be read (%s); "
                       "the last count read stands",
                       times.error().message.c_str());
        read_failing_ = true;
        return;
    }
    read_failing_ = false;
    counted_ = std::move(*times);
    // The binary searches over counted_ need ascending order.
    std::sort(counted_.begin(), counted_.end());
}

void SharedCaLimits::Placed(Time now) {
    // An order that went through take() on this thread is already in the model; any other is added
    // now.
    if (taken_here != this) {
        std::lock_guard lock(mu_);
        model_.ordered(PlannedOrder{}, now);
    }
    if (!ledger_.add) return;
    if (auto added = ledger_.add(now, now - settings_.orders_per_account_window); !added) {
        log::linef("[WARNING] The order could not be counted for the other instances: %s",
                   added.error().message.c_str());
        return;
    }
    std::lock_guard lock(mu_);
    // Added locally as well, so the next check sees this order without waiting for Refresh(),
    // which later replaces the whole list. It is inserted in place to keep the list sorted.
    counted_.insert(std::upper_bound(counted_.begin(), counted_.end(), now), now);
}

}  // namespace certnook::service
