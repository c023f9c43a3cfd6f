#pragma once
// The renewal scheduler: at every look it works out each entry's due time (renewal_due.h: the
// CA's suggested time, else the lifetime rule) and queues the entries that are due, most urgent
// first (no certificate, then the earliest end). Workers take queued entries one at a time, as
// far as the model of the CA's limits (ca_limits.h) lets new orders go out, so that a backlog
// is spread instead of meeting rateLimited answers. An entry is never queued twice nor taken
// while its issuance runs. Looks come from one thread; Next and Done from any.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "config/app_config.h"
#include "service/ca_limits.h"
#include "service/renewal_deps.h"
#include "service/renewal_due.h"
#include "service/renewal_info_tracker.h"

namespace certnook::service {

// Why an entry is being issued.
enum class RenewalCause { kNoCertificate, kLifetime, kCaWindow, kLastMoment };

struct RenewalJob {
    config::Domain domain;
    RenewalCause cause = RenewalCause::kLifetime;
    std::chrono::sys_seconds not_after{};  // of the certificate it replaces; urgency
    PlannedOrder order;
};

// What one look found.
struct LookSummary {
    size_t entries = 0;
    size_t due = 0;      // due now (queued, or already being issued)
    size_t running = 0;  // of those, being issued during the look
    size_t waiting = 0;  // queued behind the CA's limits at the look
    std::optional<std::chrono::sys_seconds> limits_free_at;  // when the first of those may go
    std::optional<std::string> next_name;  // the entry due next, of those not yet due
    std::chrono::sys_seconds next_at{};
    size_t asks_left = 0;  // renewal information the look had no time to ask the CA for
};

// "Checked N entries: ..." for the log.
std::string describe(const LookSummary& summary);

class RenewalScheduler {
  public:
    explicit RenewalScheduler(RenewalDeps deps, CaLimitSettings limits = {});

    // Works out every entry's due time at deps.now() and replaces the queue with the entries
    // that are due and not being issued.
    LookSummary Look(const std::vector<config::Domain>& domains);

    // The most urgent queued entry that the CA's limits let go now (counted as ordered), or
    // nullopt. The caller issues it and reports with Done.
    std::optional<RenewalJob> Next();

    // The issuance of a job from Next ended with `outcome`.
    void Done(const RenewalJob& job, const Status& outcome);

    // The earliest time a queued entry may go as far as the limits know; nullopt: none queued.
    std::optional<std::chrono::sys_seconds> NextFreeAt() const;

    size_t queued() const;
    size_t running() const;

  private:
    struct EntryState {
        bool seeded = false;  // its recorded issuances are in the limits model
        // The last due time worked out, and what it was worked out from.
        bool planned = false;
        std::chrono::sys_seconds not_after{}, not_before{};
        std::optional<std::chrono::sys_seconds> ca_time;
        DueTime due;
        RenewalInfoTracker::Slot* ca = nullptr;  // the CA's answers, where they are asked for
    };
    struct Queued {
        RenewalJob job;
        std::chrono::sys_seconds not_before{};  // the limits' answer, until then
    };

    // What a look reads of an entry before deciding.
    struct Facts {
        EntryState* state = nullptr;
        bool complete = false;
        store::CertInfoDetails validity;
    };

    Facts read(const config::Domain& domain, std::chrono::sys_seconds now,
               std::vector<std::pair<RenewalInfoTracker::AskOrder, size_t>>& asks, size_t index);
    void ask_ca(const std::vector<config::Domain>& domains, const std::vector<Facts>& facts,
                std::vector<std::pair<RenewalInfoTracker::AskOrder, size_t>>& asks,
                LookSummary& summary);
    std::optional<RenewalJob> evaluate(const config::Domain& domain, const Facts& facts,
                                       SysNanos now, LookSummary& summary);
    void seed_limits(const config::Domain& domain, EntryState& state);

    RenewalDeps deps_;
    RenewalInfoTracker ca_times_;                         // the looking thread's alone
    std::unordered_map<std::string, EntryState> states_;  // the looking thread's alone

    std::unique_ptr<SharedCaLimits> own_limits_;  // when deps_ brings none
    SharedCaLimits* limits_;                      // safe from any thread on its own

    mutable std::mutex mu_;  // guards what follows
    std::list<Queued> queue_;  // most urgent first
    std::unordered_set<std::string> running_;
    // Issuances ended so far, and the count at each entry's last end.
    std::uint64_t done_count_ = 0;
    std::unordered_map<std::string, std::uint64_t> done_at_;
};

}  // namespace certnook::service
