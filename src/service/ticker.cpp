/*
 * Computes ticks on a fixed grid and lets one thread sleep until the next tick or a wake-up. The
 * process-wide ticker is built on first request from the environment's period. Its outcome, ticker
 * or error, is then kept, so later calls return the same one.
 */
#include "service/ticker.h"

#include <memory>
#include <optional>
#include <thread>

#include "base/strings.h"
#include "config/env_lookup.h"

namespace certnook::service {

TickSchedule::TickSchedule(SteadyTime start, Period period)
    : start_(start), period_(period), next_(start + period) {}

// With start 0 and period 10, taking at 35 gives 35 / 10 = 3 whole periods and the next tick at
// 40. Raising an early `now` to next_ keeps the same tick from being handed out twice.
void TickSchedule::take(SteadyTime now) {
    if (now < next_) now = next_;
    auto elapsed_periods = (now - start_) / period_;
    next_ = start_ + (elapsed_periods + 1) * period_;
}

Ticker::Ticker(Period period, SteadyTime start) : period_(period), schedule_(start, period) {}

void Ticker::Wait() {
    std::unique_lock lock(mu_);
    // A wake-up wins over a tick due at the same moment; that tick stays pending for the next
    // Wait.
    if (cv_.wait_until(lock, schedule_.next(), [this] { return woken_; })) {
        woken_ = false;
        return;
    }
    schedule_.take(std::chrono::steady_clock::now());
}

void Ticker::Wake() {
    {
        // Setting the flag under the mutex keeps a Wait about to sleep from missing it.
        std::lock_guard lock(mu_);
        woken_ = true;
    }
    cv_.notify_all();
}

Result<Period> renew_interval_from_env() {
    const char* name = "CERTNOOK_RENEW_INTERVAL";
    auto text = config::env_or_file(name);
    if (!text) return Period(std::chrono::hours(1));
    long long seconds = 0;
    // Capped at 100 years: far beyond any sensible cadence, and safely inside the clock's range.
    constexpr long long kMaxSeconds = 100LL * 366 * 24 * 3600;
    if (!parse_int64(*text, seconds) || seconds <= 0 || seconds > kMaxSeconds) {
        return fail(strprintf("Invalid %s: %s (want a whole number of seconds, 1 to %lld)", name,
                              text->c_str(), kMaxSeconds));
    }
    return Period(std::chrono::seconds(seconds));
}

namespace {
std::optional<Result<std::unique_ptr<Ticker>>> g_ticker;
}

void StartAutoRefreshCertTicker() {
    if (g_ticker) return;
    auto period = renew_interval_from_env();
    if (period)
        g_ticker.emplace(std::make_unique<Ticker>(*period));
    else
        g_ticker.emplace(std::unexpected(period.error()));
}

Result<Ticker*> AutoRefreshCertTicker() {
    if (!g_ticker) StartAutoRefreshCertTicker();
    if (!*g_ticker) return std::unexpected(g_ticker->error());
    return (*g_ticker)->get();
}

}  // namespace certnook::service
