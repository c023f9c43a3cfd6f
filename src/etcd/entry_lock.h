#pragma once
// Locks on entries shared by the instances of a cluster, one key each:
// <prefix>v1/locks/<name>, created only if absent and bound to the process's lease, its value
// the holder's instance id. A held lock carries the key's create revision: the entry's write
// compares it in the same txn (fencing), so a holder whose lease ran out cannot write over
// the one that took the lock after it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "etcd/client.h"
#include "etcd/error.h"
#include "etcd/lease_keeper.h"
#include "etcd/types.h"

namespace certnook::etcd {

class EntryLocks;

// A lock this instance took. Move-only; released (best effort) when it goes.
class EntryLock {
  public:
    EntryLock(EntryLock&& other) noexcept;
    EntryLock& operator=(EntryLock&& other) noexcept;
    EntryLock(const EntryLock&) = delete;
    EntryLock& operator=(const EntryLock&) = delete;
    ~EntryLock();

    const std::string& key() const { return key_; }
    int64_t create_revision() const { return create_revision_; }
    int64_t lease() const { return lease_; }
    // The compare that makes a write valid only while this lock is still the one in etcd.
    Compare fence() const { return Compare::CreateRevision(key_, create_revision_); }

    // Deletes the key if it is still this lock; failures are left to the lease's end.
    void Release();

  private:
    friend class EntryLocks;
    EntryLock(EntryLocks* owner, std::string key, int64_t create_revision, int64_t lease);

    EntryLocks* owner_ = nullptr;  // null once released or moved from
    std::string key_;
    int64_t create_revision_ = 0;
    int64_t lease_ = 0;
};

// Another instance (or another holder in this one) has the lock: its value.
struct HeldBy {
    std::string holder;
    int64_t create_revision = 0;  // of the holder's lock
};

using Acquired = std::variant<EntryLock, HeldBy>;

// One per process, for every entry. Its Client may be shared with the store; the keeper's
// lease binds every lock it takes. Both outlive it, and it outlives its locks.
class EntryLocks {
  public:
    EntryLocks(Client& client, LeaseKeeper& keeper, std::string prefix, std::string holder);

    // Takes the lock if nobody has it. An error only when etcd could not tell.
    EtcdResult<Acquired> Acquire(const std::string& name);

    // Whether the lease the lock is bound to is still good (if not, the lock is void).
    bool held(const EntryLock& lock) const;

    // Deletes the lock's key if its create revision is still the lock's.
    EtcdStatus Release(EntryLock& lock);

    enum class Waited { kReleased, kTimedOut, kStopped };
    // Waits until nobody holds the lock (its key is deleted, or absent already), `timeout`
    // passes, or `stop` turns true.
    EtcdResult<Waited> WaitReleased(const std::string& name, std::chrono::milliseconds timeout,
                                    const std::atomic<bool>* stop = nullptr);

    std::string key_for(const std::string& name) const;
    const std::string& holder() const { return holder_; }

  private:
    EtcdResult<Acquired> TryAcquire(const std::string& key, int64_t lease);
    // A lock object made for this key and create revision, unless one is held here already.
    std::optional<EntryLock> Grant(const std::string& key, int64_t create_revision, int64_t lease);

    Client& client_;
    LeaseKeeper& keeper_;
    const std::string prefix_;
    const std::string holder_;
    std::mutex held_mutex_;
    // The locks held here now, by key and create revision: a repeated txn that finds one of
    // them found another holder's lock in this process, not its own first try.
    std::set<std::pair<std::string, int64_t>> held_;
};

}  // namespace certnook::etcd
