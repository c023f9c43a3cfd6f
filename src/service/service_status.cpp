/*
 * Holds the loop's last look and each entry's due time and last attempt behind one mutex, so
 * writers and readers on different threads never meet a half-written value. Readers get copies
 * made under the lock. LoopStall works from such a copy plus two constants that need no lock.
 */
#include "service/service_status.h"

#include "base/strings.h"
#include "x509/cert_time.h"

namespace certnook::service {
namespace {

std::string utc(ServiceStatus::Clock::time_point t) {
    return x509::rfc3339_utc(x509::Instant{std::chrono::floor<std::chrono::seconds>(t), 0});
}

}  // namespace

ServiceStatus::ServiceStatus(Clock::time_point started, std::chrono::nanoseconds interval)
    : started_(started), interval_(interval) {}

void ServiceStatus::Looked(Clock::time_point at) {
    std::lock_guard lock(mu_);
    last_look_ = at;
}

void ServiceStatus::Planned(const std::string& name, std::chrono::sys_seconds due_at) {
    std::lock_guard lock(mu_);
    entries_[name].due_at = due_at;
}

void ServiceStatus::Attempted(const std::string& name, bool ok, Clock::time_point at) {
    std::lock_guard lock(mu_);
    entries_[name].last = Attempt{at, ok};
}

std::optional<ServiceStatus::Clock::time_point> ServiceStatus::last_look() const {
    std::lock_guard lock(mu_);
    return last_look_;
}

std::map<std::string, ServiceStatus::Entry> ServiceStatus::entries() const {
    std::lock_guard lock(mu_);
    return entries_;
}

// Must not be called with mu_ held, since last_look() takes it and std::mutex is not recursive.
// Exactly two periods still pass: with a one-hour interval and a look at 10:00:00, 12:00:00 gives
// nullopt and 12:00:01 gives the message.
std::optional<std::string> ServiceStatus::LoopStall(Clock::time_point now) const {
    std::optional<Clock::time_point> look = last_look();
    const Clock::time_point since = look.value_or(started_);
    if (now - since <= 2 * interval_) return std::nullopt;
    const long long seconds =
        std::chrono::duration_cast<std::chrono::seconds>(interval_).count();
    if (!look)
        return strprintf("the renewal loop has not looked at the store since the start at %s "
                         "(interval %lld s)",
                         utc(since).c_str(), seconds);
    return strprintf("the renewal loop has not looked at the store since %s (interval %lld s)",
                     utc(since).c_str(), seconds);
}

}  // namespace certnook::service
