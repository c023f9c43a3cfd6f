/*
 * Takes, releases and waits for named locks kept as keys in etcd. Acquire gets the process's lease
 * and runs a create-if-absent txn; Grant notes the new key and create revision in held_ before an
 * EntryLock is handed out. That object returns to EntryLocks::Release when it goes, which forgets
 * the note and deletes the key under the lock's fence. WaitReleased takes no lock: it alternates a
 * read and a watch until the key is gone, with a timer thread to end the watch. held_mutex_ guards
 * held_ alone and is not kept during etcd calls.
 */
#include "etcd/entry_lock.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace certnook::etcd {
namespace {

using Clock = std::chrono::steady_clock;

// Turns `fired` true once the deadline passes or `stop` turns true, until it goes.
class WaitTimer {
  public:
    // The thread captures `this` and `stop`, so both the timer and the flag must stay in place
    // until the destructor has joined. A null `stop` leaves only the deadline.
    WaitTimer(Clock::time_point deadline, const std::atomic<bool>* stop)
        : thread_([this, deadline, stop] {
              // The thread lets go of the mutex only while waiting, so a done_ set by the
              // destructor cannot slip in between the test and the wait and have its wake-up
              // missed.
              std::unique_lock lock(mutex_);
              while (!done_) {
                  if (Clock::now() >= deadline || (stop && stop->load())) {
                      fired_ = true;
                      return;
                  }
                  // Nobody notifies when `stop` turns true, hence the short waits: with 120 ms
                  // left they are about 50, 50 and 20 ms. An early wake-up does no harm, as the
                  // loop tests everything again.
                  wake_.wait_until(lock, std::min(deadline, Clock::now() + kPoll));
              }
          }) {}
    // The join is needed even when the thread has already fired and returned: destroying a
    // joinable std::thread ends the program.
    ~WaitTimer() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    const std::atomic<bool>* fired() const { return &fired_; }

  private:
    static constexpr std::chrono::milliseconds kPoll{50};  // how soon `stop` is seen
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;  // last: it uses the members above
};

}  // namespace

EntryLock::EntryLock(EntryLocks* owner, std::string key, int64_t create_revision, int64_t lease)
    : owner_(owner), key_(std::move(key)), create_revision_(create_revision), lease_(lease) {}

// The source loses its owner, so its destructor releases nothing and the key is deleted once, by
// the new object.
EntryLock::EntryLock(EntryLock&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      key_(std::move(other.key_)),
      create_revision_(other.create_revision_),
      lease_(other.lease_) {}

EntryLock& EntryLock::operator=(EntryLock&& other) noexcept {
    if (this != &other) {
        // Lets go of the lock held so far; otherwise its key would stay until the lease ends. The
        // self-assignment test keeps this from releasing the very lock being kept.
        Release();
        owner_ = std::exchange(other.owner_, nullptr);
        key_ = std::move(other.key_);
        create_revision_ = other.create_revision_;
        lease_ = other.lease_;
    }
    return *this;
}

EntryLock::~EntryLock() { Release(); }

void EntryLock::Release() {
    // The status is dropped because neither a destructor nor the noexcept move could report it.
    // EntryLocks::Release clears owner_, so a second call does nothing.
    if (owner_) (void)owner_->Release(*this);
}

EntryLocks::EntryLocks(Client& client, LeaseKeeper& keeper, std::string prefix,
                       std::string holder)
    : client_(client), keeper_(keeper), prefix_(std::move(prefix)), holder_(std::move(holder)) {}

// The parts are joined as they are, so the prefix must bring its own separator: "/app/" and "db"
// give "/app/v1/locks/db".
std::string EntryLocks::key_for(const std::string& name) const {
    return prefix_ + "v1/locks/" + name;
}

// A released or moved-from lock has no owner and is never held. The answer can be outdated a
// moment later, so writes still need fence() in their txn.
bool EntryLocks::held(const EntryLock& lock) const {
    return lock.owner_ == this && keeper_.good(lock.lease_);
}

EtcdResult<Acquired> EntryLocks::Acquire(const std::string& name) {
    if (name.empty()) return etcd_fail(ErrorKind::kRefused, "etcd lock: no entry name");
    const std::string key = key_for(name);
    auto lease = keeper_.Current();
    if (!lease) return std::unexpected(lease.error());
    auto taken = TryAcquire(key, *lease);
    // Only kNotFound, etcd's answer to a put naming an unknown lease, is worth a second try. A
    // second one goes back to the caller, so this cannot loop.
    if (taken || taken.error().kind != ErrorKind::kNotFound) return taken;
    // etcd dropped the lease before the keeper heard of it: once more with a fresh one.
    keeper_.MarkLost(*lease);
    lease = keeper_.Current();
    if (!lease) return std::unexpected(lease.error());
    return TryAcquire(key, *lease);
}

EtcdResult<Acquired> EntryLocks::TryAcquire(const std::string& key, int64_t lease) {
    // Create revision 0 means the key is absent. In that case the put claims it; otherwise the
    // range reads the present holder in the same txn, with no gap in which it could change.
    TxnRequest take{{Compare::CreateRevision(key, 0)},
                    {PutRequest{key, holder_, lease}},
                    {RangeRequest{key, {}, 0, 0, false}}};
    auto answer = client_.GuardedTxn(take);
    if (!answer) return std::unexpected(answer.error());
    // The put is the txn's only write, so the txn's revision is the key's create revision.
    if (answer->succeeded) {
        if (auto lock = Grant(key, answer->revision, lease)) return Acquired{std::move(*lock)};
        return etcd_fail(ErrorKind::kBadAnswer, "etcd lock " + key + ": created twice");
    }
    // The compare failed, so the key existed, and the range saw that same state: an empty list
    // contradicts the answer.
    if (answer->responses.empty() || answer->responses[0].range.kvs.empty())
        return etcd_fail(ErrorKind::kBadAnswer, "etcd lock " + key + ": taken, but not by anyone");
    const KeyValue& kv = answer->responses[0].range.kvs[0];
    // A repeat after a lost answer finds the first try's put: ours by value and lease, and
    // not a lock another claim of this process holds.
    if (answer->repeated && kv.value == holder_ && kv.lease == lease) {
        // Uses the key's create revision, not the answer's: if the first try wrote at 40 and the
        // repeat reads at 45, the fence must compare 40. When Grant refuses, another claim here
        // has the lock, and it is reported as held.
        if (auto lock = Grant(key, kv.create_revision, lease)) return Acquired{std::move(*lock)};
    }
    return Acquired{HeldBy{kv.value, kv.create_revision}};
}

std::optional<EntryLock> EntryLocks::Grant(const std::string& key, int64_t create_revision,
                                           int64_t lease) {
    std::lock_guard guard(held_mutex_);
    // Test and insert are one step under the mutex, so two threads cannot both be granted the same
    // creation of a key.
    if (!held_.emplace(key, create_revision).second) return std::nullopt;
    return EntryLock(this, key, create_revision, lease);
}

EtcdStatus EntryLocks::Release(EntryLock& lock) {
    if (lock.owner_ != this) return {};
    // Cleared before the call to etcd, so a failed delete is not tried again by the destructor;
    // the key then goes when its lease ends.
    lock.owner_ = nullptr;
    {
        std::lock_guard guard(held_mutex_);
        held_.erase({lock.key_, lock.create_revision_});
    }
    // The fence spares a key created by a later holder, whose create revision differs.
    TxnRequest release{{lock.fence()}, {DeleteRequest{lock.key_, {}}}, {}};
    auto answer = client_.GuardedTxn(release);
    if (!answer) return std::unexpected(answer.error());
    return {};  // a failed compare: the lock was taken over already
}

EtcdResult<EntryLocks::Waited> EntryLocks::WaitReleased(const std::string& name,
                                                        std::chrono::milliseconds timeout,
                                                        const std::atomic<bool>* stop) {
    const std::string key = key_for(name);
    // One timer spans all rounds of the loop, so `timeout` limits the whole wait and not each
    // watch.
    WaitTimer timer(Clock::now() + timeout, stop);
    // The timer's flag does not say why it fired, so `stop` is read again; it wins when the
    // deadline has passed too.
    auto ended = [&] { return stop && stop->load() ? Waited::kStopped : Waited::kTimedOut; };
    for (;;) {
        if (timer.fired()->load()) return ended();
        auto now = client_.Range({key, {}, 0, 0, true});
        if (!now) return std::unexpected(now.error());
        if (now->kvs.empty()) return Waited::kReleased;
        bool released = false;
        // Watching from the revision after the read leaves no gap: if the key was seen at 100 and
        // deleted at 101 before the watch opened, that delete is still delivered.
        auto end = client_.Watch({key, {}, now->revision + 1, false},
                                 [&](const WatchMessage& message) {
                                     for (const auto& event : message.events)
                                         if (event.type == WatchEvent::Type::kDelete)
                                             released = true;
                                     return !released;
                                 },
                                 timer.fired());
        // Tested before the watch's own outcome, so a delete already seen counts even if the
        // stream then failed.
        if (released) return Waited::kReleased;
        if (!end) return std::unexpected(end.error());
        if (end->why == WatchEnd::Why::kStopped) return ended();
        if (end->why == WatchEnd::Why::kCanceled)
            return etcd_fail(ErrorKind::kServer, "etcd watch of " + key + ": " + end->reason);
        // Compacted past the revision read: read again.
    }
}

}  // namespace certnook::etcd
