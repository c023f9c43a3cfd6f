/*
 * Drives renewals through a RenewalScheduler: a look fills its queue, Next hands out jobs, and
 * RunRenewalJob issues each one and reports the result through Done. RenewalLoop does all of this
 * on the calling thread. AutoRefreshCert looks on its own thread at each tick while a pool of
 * workers drains the queue. A counter of looks, guarded by a mutex, tells sleeping workers that
 * there may be new jobs.
 */
#include "service/renewal.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "config/env_lookup.h"
#include "log/log.h"
#include "service/claimed_issuance.h"

namespace certnook::service {

Result<int> renew_concurrency_from_env() {
    const char* name = "CERTNOOK_RENEW_CONCURRENCY";
    auto text = config::env_or_file(name);
    if (!text) return 4;
    long long value = 0;
    // More would only queue at the CA and the DNS provider; each worker is a thread.
    constexpr long long kMax = 64;
    if (!parse_int64(*text, value) || value < 1 || value > kMax)
        return fail(strprintf("Invalid %s: %s (want a whole number, 1 to %lld)", name,
                              text->c_str(), kMax));
    // The range check above keeps this narrowing lossless.
    return static_cast<int>(value);
}

void RunRenewalJob(RenewalScheduler& scheduler, const RenewalJob& job, const RenewalDeps& deps) {
    const std::string& name = job.domain.Name;
    switch (job.cause) {
        case RenewalCause::kCaWindow:
            log::line("Renew at the time the CA suggested, domain name: " + name);
            break;
        case RenewalCause::kLifetime:
        case RenewalCause::kLastMoment:
            log::line("Apply for a certificate that is about to expire, domain name: " + name);
            break;
        case RenewalCause::kNoCertificate:
            break;  // the store's check has said what is missing
    }
    Status issued = deps.issue(job.domain);
    // The entry is being handled by another holder, so this is logged as information, not as a
    // failure; Done still receives the error.
    if (!issued && issued.error().kind == kHeldElsewhere)
        log::linef("[INFO] %s; left to it", issued.error().message.c_str());
    else if (!issued)
        log::linef("Failed to apply certificate, Domain: %s: %s", name.c_str(),
                   issued.error().message.c_str());
    // Called whatever the outcome, so the scheduler hears back about the job it handed out.
    scheduler.Done(job, issued);
}

void RenewalLoop::RefreshCertOnce(const config::Domain& domain) {
    RefreshCert(std::vector<config::Domain>{domain});
}

void RenewalLoop::RefreshCert(const std::optional<std::vector<config::Domain>>& domains) {
    if (!domains || domains->empty()) return;
    log::line(describe(scheduler_.Look(*domains)));
    while (auto job = scheduler_.Next()) RunRenewalJob(scheduler_, *job, deps_);
}

namespace {

// Workers that take jobs while there are any the limits let go, then sleep until the next look
// or until the limits free the first queued one.
class RenewalWorkers {
  public:
    RenewalWorkers(RenewalScheduler& scheduler, const RenewalDeps& deps, int count)
        : scheduler_(scheduler), deps_(deps) {
        for (int i = 0; i < count; ++i) threads_.emplace_back([this] { Work(); });
    }

    // A look has filled the queue.
    void Wake() {
        {
            // Counting under the mutex closes the gap between a worker testing `woken` and falling
            // asleep; without it the notification could be lost and the worker would sleep through
            // the look.
            std::lock_guard lock(mu_);
            ++looks_;
        }
        cv_.notify_all();
    }

  private:
    [[noreturn]] void Work() {
        // The last look this worker has reacted to. If looks_ goes from 3 to 4 while the worker is
        // busy and `seen` is 3, `woken` is already true at the wait, so it goes straight back to
        // Next instead of sleeping.
        std::uint64_t seen = 0;
        while (true) {
            while (auto job = scheduler_.Next()) RunRenewalJob(scheduler_, *job, deps_);
            std::unique_lock lock(mu_);
            auto woken = [&] { return looks_ != seen; };
            // With a known free time the worker sleeps until then, but at least one second,
            // because a time already past would make it spin. Without one, only a new look can
            // bring work.
            if (auto free_at = scheduler_.NextFreeAt())
                cv_.wait_until(
                    lock,
                    std::max<std::chrono::system_clock::time_point>(
                        *free_at, std::chrono::system_clock::now() + std::chrono::seconds(1)),
                    woken);
            else
                cv_.wait(lock, woken);
            seen = looks_;
        }
    }

    RenewalScheduler& scheduler_;
    const RenewalDeps& deps_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t looks_ = 0;
    std::vector<std::jthread> threads_;
};

}  // namespace

void AutoRefreshCert(Ticker& ticker, const DomainsSource& source, const RenewalDeps& deps,
                     int concurrency) {
    log::line("Start auto refresh cert");
    // The workers keep references to the scheduler and to `deps`, so both must stay alive as long
    // as the threads run.
    RenewalScheduler scheduler(deps);
    RenewalWorkers workers(scheduler, deps, concurrency);
    while (true) {
        ticker.Wait();
        // Holding the shared pointer for the whole pass keeps `list` valid even if the source
        // hands out a newer list meanwhile.
        const auto domains = source();
        static const std::vector<config::Domain> kNone;
        const auto& list = domains && *domains ? **domains : kNone;
        // An empty list goes on to the look even while the store waits, so that the queue is still
        // emptied.
        if (auto why = deps.store_waits ? deps.store_waits() : std::nullopt; why && !list.empty()) {
            log::line("[WARNING] Renewals wait: " + *why);
            continue;
        }
        // Without entries (a reload may have removed the last) the look only empties the
        // queue, without a line.
        auto summary = scheduler.Look(list);
        if (list.empty()) continue;
        log::line(describe(summary));
        workers.Wake();
    }
}

}  // namespace certnook::service
