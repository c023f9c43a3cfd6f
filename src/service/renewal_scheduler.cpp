#include "service/renewal_scheduler.h"

#include <algorithm>
#include <cstdint>

#include "base/strings.h"
#include "log/log.h"
#include "x509/cert_time.h"

namespace certnook::service {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

std::string utc(sys_seconds t) {
    return x509::rfc3339_utc(x509::Instant{t, 0});
}

sys_seconds whole_seconds(SysNanos t) {
    return std::chrono::floor<seconds>(t);
}

RenewalCause cause_of(DueReason reason) {
    switch (reason) {
        case DueReason::kCaWindow:
            return RenewalCause::kCaWindow;
        case DueReason::kLastMoment:
            return RenewalCause::kLastMoment;
        case DueReason::kLifetime:
            break;
    }
    return RenewalCause::kLifetime;
}

// Entries without a certificate first (nothing to serve), then the earliest end.
bool more_urgent(const RenewalJob& a, const RenewalJob& b) {
    const bool a_missing = a.cause == RenewalCause::kNoCertificate;
    const bool b_missing = b.cause == RenewalCause::kNoCertificate;
    if (a_missing != b_missing) return a_missing;
    return a.not_after < b.not_after;
}

}  // namespace

std::string describe(const LookSummary& s) {
    std::string text = strprintf("Checked %zu %s for renewal: %zu due", s.entries,
                                 s.entries == 1 ? "entry" : "entries", s.due);
    if (s.running > 0) text += strprintf(", %zu of them being issued", s.running);
    if (s.waiting > 0 && s.limits_free_at)
        text += strprintf(", %zu waiting for the CA's limits until %s", s.waiting,
                          utc(*s.limits_free_at).c_str());
    if (s.next_name)
        text += strprintf("; next due: %s at %s", s.next_name->c_str(), utc(s.next_at).c_str());
    if (s.asks_left > 0)
        text += strprintf("; %zu %s to ask the CA about at the next look", s.asks_left,
                          s.asks_left == 1 ? "certificate" : "certificates");
    return text;
}

RenewalScheduler::RenewalScheduler(RenewalDeps deps, CaLimitSettings limits)
    : deps_(std::move(deps)),
      own_limits_(deps_.limits ? nullptr : std::make_unique<SharedCaLimits>(limits)),
      limits_(deps_.limits ? deps_.limits : own_limits_.get()) {}

void RenewalScheduler::seed_limits(const config::Domain& domain, EntryState& state) {
    state.seeded = true;
    if (!deps_.issuances) return;
    auto times = deps_.issuances(domain);
    if (!times || times->empty()) return;
    // Renewals of its set of names, as far as the model can tell.
    PlannedOrder order{domain.Host.value_or(std::vector<std::string>{}), true, false};
    for (sys_seconds when : *times) {
        limits_->ordered(order, when);
        limits_->ended(order, Status{}, when);
    }
}

RenewalScheduler::Facts RenewalScheduler::read(
    const config::Domain& domain, sys_seconds now,
    std::vector<std::pair<RenewalInfoTracker::AskOrder, size_t>>& asks, size_t index) {
    Facts facts;
    facts.state = &states_[domain.Name];
    EntryState& state = *facts.state;
    if (!state.seeded) seed_limits(domain, state);
    facts.complete = deps_.entry_complete(domain);
    if (!facts.complete) return facts;
    facts.validity = deps_.validity(domain);
    if (!deps_.renewal_info) return facts;
    if (!state.ca) state.ca = &ca_times_.slot(domain, deps_);
    if (auto order = RenewalInfoTracker::ask_wanted(*state.ca, facts.validity, now))
        asks.emplace_back(*order, index);
    return facts;
}

void RenewalScheduler::ask_ca(const std::vector<config::Domain>& domains,
                              const std::vector<Facts>& facts,
                              std::vector<std::pair<RenewalInfoTracker::AskOrder, size_t>>& asks,
                              LookSummary& summary) {
    std::stable_sort(asks.begin(), asks.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // One GET per certificate, one after another: on a large store the first look could take
    // long before anything is queued, so the asks stop at the budget and go on next look. Each
    // look makes one at least, so that a short period still gets through the store.
    const SysNanos started = deps_.now();
    for (size_t k = 0; k < asks.size(); ++k) {
        if (k > 0 && deps_.now() - started >= deps_.ca_ask_budget) {
            summary.asks_left = asks.size() - k;
            break;
        }
        const size_t i = asks[k].second;
        RenewalInfoTracker::ask(*facts[i].state->ca, domains[i], facts[i].validity, deps_);
    }
}

std::optional<RenewalJob> RenewalScheduler::evaluate(const config::Domain& domain,
                                                     const Facts& facts, SysNanos now,
                                                     LookSummary& summary) {
    EntryState& state = *facts.state;
    if (!facts.complete) {
        state.planned = false;
        if (deps_.status) deps_.status->Planned(domain.Name, whole_seconds(now));
        return RenewalJob{
            domain, RenewalCause::kNoCertificate, x509::kZeroTime,
            PlannedOrder{domain.Host.value_or(std::vector<std::string>{}), false, false}};
    }
    const store::CertInfoDetails& validity = facts.validity;
    const std::optional<sys_seconds> ca_time =
        state.ca ? RenewalInfoTracker::renew_at(*state.ca, validity) : std::nullopt;
    // The rule's jitter costs a hash: a due time worked out from the same facts still holds
    // while it lies ahead.
    const bool unchanged = state.planned && state.not_after == validity.NotAfter &&
                           state.not_before == validity.NotBefore && state.ca_time == ca_time;
    if (!unchanged || now >= SysNanos(state.due.at)) {
        state.due = entry_due(domain.Name, validity, ca_time, now);
        state.planned = true;
        state.not_after = validity.NotAfter;
        state.not_before = validity.NotBefore;
        state.ca_time = ca_time;
    }
    if (deps_.status) deps_.status->Planned(domain.Name, state.due.at);
    if (!state.due.due) {
        if (!summary.next_name || state.due.at < summary.next_at) {
            summary.next_name = domain.Name;
            summary.next_at = state.due.at;
        }
        return std::nullopt;
    }
    const RenewalCause cause = cause_of(state.due.reason);
    return RenewalJob{domain, cause, validity.NotAfter,
                      PlannedOrder{domain.Host.value_or(std::vector<std::string>{}), true,
                                   cause == RenewalCause::kCaWindow}};
}

LookSummary RenewalScheduler::Look(const std::vector<config::Domain>& domains) {
    // Told first: a look that takes long (asking the CA) is still a live loop.
    if (deps_.status)
        deps_.status->Looked(
            std::chrono::time_point_cast<ServiceStatus::Clock::duration>(deps_.now()));
    LookSummary summary;
    summary.entries = domains.size();
    // An issuance that ends while the look reads the store leaves it facts from before the
    // save: such an entry waits for the next look instead of being ordered again.
    std::uint64_t done_before;
    {
        std::lock_guard lock(mu_);
        done_before = done_count_;
    }
    const sys_seconds started = whole_seconds(deps_.now());
    std::vector<Facts> facts;
    facts.reserve(domains.size());
    std::vector<std::pair<RenewalInfoTracker::AskOrder, size_t>> asks;
    for (size_t i = 0; i < domains.size(); ++i) facts.push_back(read(domains[i], started, asks, i));
    ask_ca(domains, facts, asks, summary);
    const SysNanos now = deps_.now();
    std::vector<RenewalJob> due;
    for (size_t i = 0; i < domains.size(); ++i) {
        if (auto job = evaluate(domains[i], facts[i], now, summary)) due.push_back(std::move(*job));
    }
    std::stable_sort(due.begin(), due.end(), more_urgent);
    summary.due = due.size();
    // What the other instances ordered, read before the lock.
    limits_->Refresh(whole_seconds(now));

    std::lock_guard lock(mu_);
    // An entry still queued keeps what the limits said of it.
    std::unordered_map<std::string, sys_seconds> not_before;
    for (const Queued& q : queue_) not_before.emplace(q.job.domain.Name, q.not_before);
    queue_.clear();
    std::unordered_set<std::string> queued;
    for (RenewalJob& job : due) {
        if (running_.contains(job.domain.Name)) {
            ++summary.running;
            continue;
        }
        if (auto done = done_at_.find(job.domain.Name);
            done != done_at_.end() && done->second > done_before) {
            ++summary.running;
            continue;
        }
        // The configuration may name an entry twice; the first one counts.
        if (!queued.insert(job.domain.Name).second) continue;
        auto kept = not_before.find(job.domain.Name);
        queue_.push_back({std::move(job), kept == not_before.end() ? sys_seconds{} : kept->second});
    }
    const sys_seconds now_s = whole_seconds(now);
    for (Queued& q : queue_) {
        auto blocked = limits_->blocked_until(q.job.order, now_s);
        if (!blocked) continue;
        q.not_before = *blocked;
        ++summary.waiting;
        if (!summary.limits_free_at || *blocked < *summary.limits_free_at)
            summary.limits_free_at = *blocked;
    }
    return summary;
}

std::optional<RenewalJob> RenewalScheduler::Next() {
    const sys_seconds now = whole_seconds(deps_.now());
    {
        std::lock_guard lock(mu_);
        if (queue_.empty()) return std::nullopt;
    }
    limits_->Refresh(now);
    std::lock_guard lock(mu_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (now < it->not_before) continue;
        if (auto blocked = limits_->take(it->job.order, now)) {
            it->not_before = *blocked;
            continue;
        }
        RenewalJob job = std::move(it->job);
        queue_.erase(it);
        running_.insert(job.domain.Name);
        return job;
    }
    return std::nullopt;
}

void RenewalScheduler::Done(const RenewalJob& job, const Status& outcome) {
    std::lock_guard lock(mu_);
    running_.erase(job.domain.Name);
    done_at_[job.domain.Name] = ++done_count_;
    // Only a validation the CA refused counts as failed authorizations: not an entry another
    // instance holds, an unreachable store or a failing DNS provider.
    limits_->ended(job.order, outcome, whole_seconds(deps_.now()));
}

std::optional<sys_seconds> RenewalScheduler::NextFreeAt() const {
    std::lock_guard lock(mu_);
    std::optional<sys_seconds> first;
    for (const Queued& q : queue_)
        if (!first || q.not_before < *first) first = q.not_before;
    return first;
}

size_t RenewalScheduler::queued() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

size_t RenewalScheduler::running() const {
    std::lock_guard lock(mu_);
    return running_.size();
}

}  // namespace certnook::service
