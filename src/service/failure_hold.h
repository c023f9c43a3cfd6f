#pragma once
// How long a refresh waits after the entry's last issuance failed: one renewal period, as the
// renewal loop waits for its next look. Without it any client that reaches the API could have a
// failing entry ordered, and its challenge records published, at every call.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "store/cert_store.h"

namespace certnook::service {

class FailureHold {
  public:
    FailureHold(const store::CertStore& store, std::chrono::seconds hold)
        : store_(store), hold_(hold) {}

    // Told how each issuance of this process ended. Kept in memory as well as in the entry's
    // last attempt, which an entry without a folder (its first issuance) cannot keep.
    void Ended(const std::string& name, const Status& outcome, std::chrono::sys_seconds at);

    // The end of the entry's hold, or nullopt when a refresh may issue it now. The later of
    // this process's own failure and the one the store kept (another instance's, or one from
    // before a restart) counts; a success after either lifts it.
    std::optional<std::chrono::sys_seconds> HeldUntil(const std::string& name,
                                                      std::chrono::sys_seconds now) const;

  private:
    const store::CertStore& store_;
    const std::chrono::seconds hold_;
    mutable std::mutex mu_;
    // The entry's last issuance in this process: when it ended and whether it failed.
    struct Outcome {
        std::chrono::sys_seconds at;
        bool failed;
    };
    std::map<std::string, Outcome> last_;
};

}  // namespace certnook::service
