#pragma once
// What the running service knows of itself for the metrics and health pages: when the renewal
// loop last looked at the store, each entry's next due time, and each entry's last issuance
// attempt. The scheduler and the issuance path write it from their threads; the pages read it.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace certnook::service {

class ServiceStatus {
  public:
    using Clock = std::chrono::system_clock;

    struct Attempt {
        Clock::time_point at;
        bool ok = false;
    };
    struct Entry {
        std::optional<std::chrono::sys_seconds> due_at;  // known after the first look
        std::optional<Attempt> last;                     // since the service started
    };

    // `interval`: the renewal loop's period, its first look one period after `started`.
    ServiceStatus(Clock::time_point started, std::chrono::nanoseconds interval);

    void Looked(Clock::time_point at);
    void Planned(const std::string& name, std::chrono::sys_seconds due_at);
    void Attempted(const std::string& name, bool ok, Clock::time_point at);

    std::optional<Clock::time_point> last_look() const;
    std::map<std::string, Entry> entries() const;

    // Why the loop counts as stalled at `now`: no look within two periods of the last one (or
    // of the start, before the first). nullopt while it is not.
    std::optional<std::string> LoopStall(Clock::time_point now) const;

  private:
    const Clock::time_point started_;
    const std::chrono::nanoseconds interval_;
    mutable std::mutex mu_;
    std::optional<Clock::time_point> last_look_;
    std::map<std::string, Entry> entries_;
};

}  // namespace certnook::service
