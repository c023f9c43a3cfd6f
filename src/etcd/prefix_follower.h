#pragma once
// Follows every change under a key prefix, so that an instance's in-memory caches learn of a
// write on another instance within moments. A thread of its own, with a Client of its own,
// reads the prefix's revision R and watches the prefix from R + 1; a watch that etcd cancels
// (its start compacted, or another reason) or whose stream fails is followed by a new read
// and a new watch, after a back-off while etcd is unreachable (the Client moves to the next
// endpoint on failure). Events missed in between are not replayed: after every read the
// caller hears on_resync and takes everything as possibly changed; a resync that fails is
// tried again, with the back-off, before any watch (a watch from after a failed load would
// never show what changed in the gap). A watch that stays quiet a few seconds is checked
// with a read at its member that needs a leader there: a member cut off from its peers, or
// gone without a reset, ends the watch in seconds and the next round goes to another.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/result.h"
#include "etcd/client.h"
#include "etcd/settings.h"

namespace certnook::etcd {

// Both run on the follower's thread, one at a time, never after Stop() has returned; they
// should be quick (a slow one delays the events behind it).
struct FollowerCallbacks {
    std::function<void(const std::string& key)> on_change;  // a put or a delete of this key
    // Called after each read of the prefix, before the events that follow it: anything under
    // the prefix may have changed since the caller last heard. A failure keeps the follower
    // out of step (healthy() false) and the round is tried again.
    std::function<Status()> on_resync;
};

class PrefixFollower {
  public:
    // Starts following `prefix` (raw bytes, e.g. settings.prefix + "entries/"). Fails only
    // when the Client cannot be made; etcd being unreachable is waited out.
    static Result<std::unique_ptr<PrefixFollower>> Start(EtcdSettings settings,
                                                         std::string prefix,
                                                         FollowerCallbacks callbacks);
    ~PrefixFollower();  // Stop()
    PrefixFollower(const PrefixFollower&) = delete;
    PrefixFollower& operator=(const PrefixFollower&) = delete;

    // Whether a watch is established now: while not, writes by other instances may go
    // unnoticed until the next on_resync.
    bool healthy() const { return healthy_.load(); }

    // Ends the thread and waits for it (a list in flight finishes first; it is bounded by a
    // short request time-out). Called from a callback, it only asks the thread to end.
    void Stop();

  private:
    PrefixFollower(std::unique_ptr<Client> client, std::string prefix,
                   FollowerCallbacks callbacks);
    void Run();
    // One read and one watch; true when the watch had been up long enough that the next
    // round may begin without waiting.
    bool Round();
    // Waits `pause` or until Stop(); false when stopped.
    bool Pause(std::chrono::milliseconds pause);
    // While the watch is up: after each quiet spell asks its member whether it still has a
    // leader, and ends the watch (end_watch_) when it does not answer so.
    void WatchQuiet(std::atomic<int64_t>& last_heard, const bool& over,
                    std::mutex& over_mutex, std::condition_variable& over_wake);

    std::unique_ptr<Client> client_;
    const std::string prefix_;
    const FollowerCallbacks callbacks_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> healthy_{false};
    std::atomic<bool> end_watch_{false};  // set by Stop() and by WatchQuiet
    std::mutex mutex_;  // with wake_, for Pause
    std::condition_variable wake_;
    std::string last_problem_;  // the thread's own: logged once per outage
    std::string quiet_problem_;  // why WatchQuiet ended the watch; read once it has ended
    std::thread thread_;
};

}  // namespace certnook::etcd
