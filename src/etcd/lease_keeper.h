#pragma once
// One etcd lease per process, kept alive from a thread of its own with a Client of its own,
// so a call blocked elsewhere never delays a keepalive. The lease counts as lost when etcd
// says it no longer has it (a keepalive answer without TTL), or when no keepalive got through
// for longer than its TTL, counted from the send time of the last one that did (etcd counts
// from when it received it, a little later). Keys bound to a lost lease are void; the next
// Current() grants a fresh one. Thread-safe.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/result.h"
#include "etcd/client.h"
#include "etcd/error.h"
#include "etcd/settings.h"

namespace certnook::etcd {

class LeaseKeeper {
  public:
    // Called from the keeper's thread (or from MarkLost's caller), once per lost lease.
    using LostCallback = std::function<void(int64_t lease_id)>;

    // A keeper of leases of settings.lease_ttl_seconds; makes no request yet.
    static Result<std::unique_ptr<LeaseKeeper>> Create(const EtcdSettings& settings,
                                                       LostCallback on_lost = {});
    ~LeaseKeeper();  // Stop()
    LeaseKeeper(const LeaseKeeper&) = delete;
    LeaseKeeper& operator=(const LeaseKeeper&) = delete;

    // The lease to bind keys to: the kept one while it is good, else a freshly granted one.
    EtcdResult<int64_t> Current();

    // The lease granted last is lost (and no fresh one granted since). Reads atomics only.
    bool lost() const;
    // Whether `lease_id` is the lease kept now and still good.
    bool good(int64_t lease_id) const;

    // For a caller that learned etcd no longer has the lease (a write refused with "lease not
    // found"): marks it lost now rather than at the next keepalive. Other ids are ignored.
    void MarkLost(int64_t lease_id);

    // Ends the thread and revokes the lease, which deletes the keys bound to it. Current()
    // fails afterwards.
    EtcdStatus Stop();

    // For tests: keepalives are not sent while paused, as if etcd stopped answering.
    void PauseKeepAlives(bool paused);

  private:
    using Clock = std::chrono::steady_clock;

    LeaseKeeper(std::unique_ptr<Client> client, int64_t ttl_seconds, LostCallback on_lost);
    void Run();
    // Under mutex_: flags the lease lost; true when it was not lost before.
    bool FlagLost(int64_t lease_id);

    std::unique_ptr<Client> client_;
    const int64_t ttl_seconds_;
    const LostCallback on_lost_;

    std::mutex grant_mutex_;  // one grant at a time
    mutable std::mutex mutex_;  // the fields below that are not atomic
    std::condition_variable wake_;
    std::atomic<int64_t> lease_{0};
    std::atomic<bool> lost_{false};
    // Clock ticks (time_since_epoch().count()) until which the lease is good.
    std::atomic<Clock::rep> good_until_{0};
    std::chrono::seconds granted_ttl_{0};
    Clock::time_point last_send_;  // the last keepalive sent (or the grant)
    uint64_t generation_ = 0;       // counts grants, so a reply for an older lease is dropped
    bool paused_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace certnook::etcd
