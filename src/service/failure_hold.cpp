/*
 * Weighs an entry's last outcome in this process, recorded by Ended, against the stored last
 * attempt, and reports a wait only when the later of the two failed.
 */
#include "service/failure_hold.h"

#include "store/last_attempt.h"

namespace certnook::service {

void FailureHold::Ended(const std::string& name, const Status& outcome,
                        std::chrono::sys_seconds at) {
    std::lock_guard lock(mu_);
    last_[name] = Outcome{at, !outcome.has_value()};
}

std::optional<std::chrono::sys_seconds> FailureHold::HeldUntil(
    const std::string& name, std::chrono::sys_seconds now) const {
    // Copied out of the map so that the mutex is free again before the store is read.
    std::optional<Outcome> latest;
    {
        std::lock_guard lock(mu_);
        if (auto it = last_.find(name); it != last_.end()) latest = it->second;
    }
    // An unreadable record holds nothing back: the refresh route's other checks still apply.
    if (auto kept = store::ReadLastAttempt(store_, name); kept && *kept) {
        if (!latest || (*kept)->at > latest->at) latest = Outcome{(*kept)->at, !(*kept)->ok};
    }
    if (!latest || !latest->failed) return std::nullopt;
    const auto until = latest->at + hold_;
    // With a hold of 3600 s, a failure at 12:00 holds the entry until 13:00; at 13:00 exactly it
    // is free.
    if (until <= now) return std::nullopt;
    return until;
}

}  // namespace certnook::service
