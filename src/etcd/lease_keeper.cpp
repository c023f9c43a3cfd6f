/*
 * Keeps one lease granted and alive: callers ask Current() for its id, while a background thread
 * sends keepalives at a third of the granted TTL and reports a loss through the callback. Both
 * sides share the lease id, the lost flag and the deadline as atomics, and the send time and grant
 * counter under mutex_. That mutex is released before every request and callback, so neither holds
 * up the other side. Stop() joins the thread before it revokes the lease.
 */
#include "etcd/lease_keeper.h"

#include <algorithm>
#include <utility>

namespace certnook::etcd {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// After a keepalive that failed, the next try comes sooner than the usual third of the TTL.
constexpr milliseconds kRetryPause{500};

}  // namespace

Result<std::unique_ptr<LeaseKeeper>> LeaseKeeper::Create(const EtcdSettings& settings,
                                                         LostCallback on_lost) {
    EtcdSettings own = settings;
    // A keepalive that waits longer than a third of the TTL has missed its turn: the next
    // one should be tried (on the next endpoint) while the lease still runs.
    seconds turn{std::max<int64_t>(1, settings.lease_ttl_seconds / 3)};
    // A TTL of 10 gives a turn of 3 s; a TTL of 2 divides to 0, so the floor of 1 s applies.
    own.request_timeout = std::min(settings.request_timeout, turn);
    own.connect_timeout = std::min(settings.connect_timeout, own.request_timeout);
    auto client = Client::Create(std::move(own));
    if (!client) return std::unexpected(client.error());
    return std::unique_ptr<LeaseKeeper>(
        new LeaseKeeper(std::move(*client), settings.lease_ttl_seconds, std::move(on_lost)));
}

LeaseKeeper::LeaseKeeper(std::unique_ptr<Client> client, int64_t ttl_seconds,
                         LostCallback on_lost)
    : client_(std::move(client)), ttl_seconds_(ttl_seconds), on_lost_(std::move(on_lost)) {
    thread_ = std::thread([this] { Run(); });
}

LeaseKeeper::~LeaseKeeper() { (void)Stop(); }

bool LeaseKeeper::lost() const {
    if (lease_.load() == 0) return false;
    return lost_.load() || Clock::now().time_since_epoch().count() >= good_until_.load();
}

bool LeaseKeeper::good(int64_t lease_id) const {
    return lease_id != 0 && lease_.load() == lease_id && !lost_.load() &&
           Clock::now().time_since_epoch().count() < good_until_.load();
}

EtcdResult<int64_t> LeaseKeeper::Current() {
    // Held through the whole request: a second caller waits here, then finds the fresh lease good
    // and returns the same id.
    std::lock_guard grant(grant_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return etcd_fail(ErrorKind::kRefused, "etcd lease: the keeper has stopped");
    }
    if (int64_t id = lease_.load(); good(id)) return id;
    // Taken before the request, so the deadline counted from it falls no later than etcd's own.
    Clock::time_point sent = Clock::now();
    auto granted = client_->GrantLease(ttl_seconds_);
    if (!granted) return std::unexpected(granted.error());
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            granted_ttl_ = seconds(granted->ttl);
            last_send_ = sent;
            // Tells Run() that a wait it began or an answer it awaits belongs to an earlier lease.
            ++generation_;
            good_until_ = (sent + granted_ttl_).time_since_epoch().count();
            lease_ = granted->id;
            lost_ = false;
        }
    }
    if (lease_.load() != granted->id) {  // stopped meanwhile
        (void)client_->RevokeLease(granted->id);
        return etcd_fail(ErrorKind::kRefused, "etcd lease: the keeper has stopped");
    }
    wake_.notify_all();
    return granted->id;
}

// Run() and MarkLost() can both notice one loss; only the first to flag it gets true and calls the
// callback.
bool LeaseKeeper::FlagLost(int64_t lease_id) {
    if (lease_.load() != lease_id || lost_.load()) return false;
    lost_ = true;
    return true;
}

void LeaseKeeper::MarkLost(int64_t lease_id) {
    bool newly = false;
    {
        std::lock_guard lock(mutex_);
        newly = FlagLost(lease_id);
    }
    if (!newly) return;
    wake_.notify_all();
    if (on_lost_) on_lost_(lease_id);
}

void LeaseKeeper::PauseKeepAlives(bool paused) {
    std::lock_guard lock(mutex_);
    paused_ = paused;
}

void LeaseKeeper::Run() {
    std::unique_lock lock(mutex_);
    bool failing = false;
    auto report_lost = [&](int64_t id) {
        if (!FlagLost(id)) return;
        lock.unlock();
        if (on_lost_) on_lost_(id);
        lock.lock();
    };
    while (!stopping_) {
        int64_t id = lease_.load();
        if (id == 0 || lost_.load()) {
            failing = false;
            wake_.wait(lock);
            continue;
        }
        uint64_t generation = generation_;
        milliseconds interval = std::chrono::duration_cast<milliseconds>(granted_ttl_) / 3;
        // With a TTL of 10 s keepalives go 3333 ms apart; after a failure the next goes 500 ms
        // after the last send.
        Clock::time_point next = last_send_ + (failing ? std::min(interval, kRetryPause) : interval);
        Clock::time_point deadline{Clock::duration(good_until_.load())};
        wake_.wait_until(lock, std::min(next, deadline), [&] {
            return stopping_ || generation_ != generation || lost_.load();
        });
        if (stopping_) break;
        if (generation_ != generation || lost_.load()) {
            failing = false;
            continue;
        }
        Clock::time_point now = Clock::now();
        if (now >= deadline) {
            report_lost(id);
            continue;
        }
        if (now < next) continue;
        // Set before sending, so a failed or paused try still pushes the next one back instead of
        // looping at once.
        last_send_ = now;
        if (paused_) {
            failing = true;
            continue;
        }
        lock.unlock();
        auto answer = client_->KeepAlive(id);
        lock.lock();
        if (generation_ != generation) continue;  // a fresh lease was granted meanwhile
        if (answer && *answer) {
            failing = false;
            // Extended from the send time, by the TTL in the answer rather than the one granted.
            good_until_ = (now + seconds(**answer)).time_since_epoch().count();
        } else if (answer) {
            report_lost(id);  // etcd no longer has it
        } else {
            failing = true;
            if (Clock::now().time_since_epoch().count() >= good_until_.load()) report_lost(id);
        }
    }
}

EtcdStatus LeaseKeeper::Stop() {
    {
        std::lock_guard lock(mutex_);
        // A repeated call, such as the destructor's after an explicit Stop(), ends here and does
        // not revoke twice.
        if (stopping_ && !thread_.joinable()) return {};
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard grant(grant_mutex_);  // a grant under way has finished
    int64_t id = lease_.load();
    lost_ = true;
    if (id == 0) return {};
    return client_->RevokeLease(id);
}

}  // namespace certnook::etcd
