#pragma once
// The operator's commands run after an issuance: CERTNOOK_ON_RENEW after each save,
// CERTNOOK_ON_FAILURE after each failed issuance. The entry is described to the command in its
// environment only (CERTNOOK_ENTRY, CERTNOOK_ENTRY_DIR, CERTNOOK_HOSTS, CERTNOOK_NOT_AFTER and
// CERTNOOK_ERROR), never in its text, so host names and CA messages cannot become shell code.
// A hook's output and end go to the log; nothing a hook does changes the issuance's outcome.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "config/app_config.h"
#include "store/cert_store.h"

namespace certnook::service {

// The longest a hook may run; then it is killed with everything it started.
inline constexpr std::chrono::milliseconds kHookLimit{60000};

struct HookCommands {
    std::string on_renew;    // empty: none
    std::string on_failure;  // empty: none
};

// CERTNOOK_ON_RENEW and CERTNOOK_ON_FAILURE, each also as NAME_FILE.
HookCommands hook_commands_from_env();

// What one hook run is told.
struct HookEvent {
    bool failed = false;
    std::string entry;
    std::string entry_dir;  // absolute
    std::vector<std::string> hosts;
    std::string not_after;  // RFC 3339 UTC of the stored certificate; empty when there is none
    std::string error;      // failures only
};

// `base` without any variable of HookEvent's, then those of `event`.
std::vector<std::string> hook_environment(const std::vector<std::string>& base,
                                          const HookEvent& event);

// Runs one hook to its end or its limit, and logs its start, each line of its output
// ("[NAME] renew hook: ...", control characters escaped) and how it ended.
void RunHook(const std::string& command, const HookEvent& event, std::chrono::milliseconds limit);

// The most hook runs that wait for the background thread; beyond, a new one is dropped (logged).
inline constexpr size_t kHookQueueMax = 256;

// The hook runs waiting for the background thread. A run for an entry and a hook that already
// has one waiting replaces it in its place (told the latest outcome), so a burst of failures of
// one entry runs its failure hook once more, not once per failure; at most `capacity` wait.
class HookQueue {
  public:
    struct Job {
        std::string command;
        HookEvent event;
    };
    enum class Pushed { kQueued, kFolded, kDropped };

    explicit HookQueue(size_t capacity = kHookQueueMax) : capacity_(capacity) {}
    Pushed push(Job job);
    // The oldest waiting run, taken out; nullopt when none waits.
    std::optional<Job> pop();
    size_t size() const { return jobs_.size(); }

  private:
    std::deque<Job> jobs_;
    size_t capacity_;
};

class IssuanceHooks {
  public:
    // kWait runs each hook before After returns (apply); kBackground hands it to one thread of
    // its own that runs hooks in turn (the service: neither the API nor the renewal loop waits).
    enum class Mode { kWait, kBackground };

    IssuanceHooks(HookCommands commands, const store::CertStore& store, Mode mode,
                  std::chrono::milliseconds limit = kHookLimit);
    // Runs what is still queued first.
    ~IssuanceHooks();
    IssuanceHooks(const IssuanceHooks&) = delete;
    IssuanceHooks& operator=(const IssuanceHooks&) = delete;

    // The hook for an issuance of `domain` that ended with `outcome` (on-renew for a success,
    // on-failure otherwise), if one is set; returns `outcome` as it was.
    Status After(const config::Domain& domain, Status outcome);

  private:
    using Job = HookQueue::Job;
    void work();

    HookCommands commands_;
    const store::CertStore& store_;
    Mode mode_;
    std::chrono::milliseconds limit_;
    std::mutex mu_;
    std::condition_variable wake_;
    HookQueue queue_;
    bool closing_ = false;
    std::thread worker_;
};

}  // namespace certnook::service
