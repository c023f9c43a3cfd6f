#pragma once
// The renewal timer: ticks on a fixed grid counted from its creation, at most one tick pending.
// A tick that falls while the previous one has not been taken waits; any further tick in that
// time is dropped; later ticks stay on the grid.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/result.h"

namespace certnook::service {

using SteadyTime = std::chrono::steady_clock::time_point;
using Period = std::chrono::nanoseconds;

// The grid arithmetic alone, so it can be checked without waiting.
class TickSchedule {
  public:
    TickSchedule(SteadyTime start, Period period);

    // When the next tick becomes available.
    SteadyTime next() const { return next_; }
    // Takes the pending tick at `now` (now >= next()); the one after falls on the first grid
    // point later than `now`, the ones in between being dropped.
    void take(SteadyTime now);

  private:
    SteadyTime start_;
    Period period_;
    SteadyTime next_;
};

class Ticker {
  public:
    explicit Ticker(Period period, SteadyTime start = std::chrono::steady_clock::now());
    // Blocks until a tick is pending and takes it, or until Wake was called (then the grid is
    // left as it is). One consumer only.
    void Wait();
    // Makes the current or next Wait return at once, as for a tick; from any thread.
    void Wake();
    Period period() const { return period_; }
    // When the next tick falls (not thread-safe against Wait; ask before the loop starts).
    SteadyTime next_tick() const { return schedule_.next(); }

  private:
    Period period_;
    TickSchedule schedule_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool woken_ = false;
};

// The renewal period: one hour, or CERTNOOK_RENEW_INTERVAL (whole seconds above 0, also as
// CERTNOOK_RENEW_INTERVAL_FILE). A value that is set but unusable is an error.
Result<Period> renew_interval_from_env();

// AutoRefreshCertTicker: created once at process start, before the configuration loads, so its
// grid counts from then. A bad CERTNOOK_RENEW_INTERVAL is kept as an error for service mode to
// report; other commands never take a tick and are not bothered by it.
void StartAutoRefreshCertTicker();
// The ticker, or the error its period gave.
Result<Ticker*> AutoRefreshCertTicker();

}  // namespace certnook::service
