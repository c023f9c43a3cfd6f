// Entry locks between instances against a real etcd on loopback: one holder at a time,
// hand-over on release, a lease lost (keepalives stopped, or dropped by etcd) voiding the
// lock and fencing the old holder's writes, a txn whose answer got lost, waiting for another
// instance's release, and a lock kept while the cluster's leader goes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "etcd/client.h"
#include "etcd/entry_lock.h"
#include "etcd/instance_id.h"
#include "etcd/lease_keeper.h"
#include "support/etcd_cluster.h"
#include "support/eventually.h"
#include "support/loopback_server.h"

namespace certnook::etcd {
namespace {

using testing_support::EtcdCluster;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#ifndef _WIN32

constexpr int64_t kTtl = 2;

EtcdSettings settings_for(std::vector<std::string> endpoints, const std::string& prefix) {
    EtcdSettings s;
    s.endpoints = std::move(endpoints);
    s.prefix = prefix;
    s.lease_ttl_seconds = kTtl;
    return s;
}

// One process of a cluster: its client, its lease and its locks.
struct Instance {
    explicit Instance(const EtcdSettings& s, std::vector<std::string> client_endpoints = {}) {
        EtcdSettings own = s;
        if (!client_endpoints.empty()) {
            own.endpoints = std::move(client_endpoints);
            own.request_timeout = 1s;
        }
        auto c = Client::Create(own);
        EXPECT_TRUE(c.has_value());
        client = std::move(*c);
        auto k = LeaseKeeper::Create(s, [this](int64_t id) {
            lost_lease = id;
            ++lost_calls;
        });
        EXPECT_TRUE(k.has_value());
        keeper = std::move(*k);
        locks = std::make_unique<EntryLocks>(*client, *keeper, s.prefix, new_instance_id());
    }
    ~Instance() {
        locks.reset();
        keeper.reset();
    }

    std::unique_ptr<Client> client;
    std::unique_ptr<LeaseKeeper> keeper;
    std::unique_ptr<EntryLocks> locks;
    std::atomic<int> lost_calls{0};
    std::atomic<int64_t> lost_lease{0};
};

EntryLock take(Instance& who, const std::string& name) {
    auto r = who.locks->Acquire(name);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    EXPECT_TRUE(r && std::holds_alternative<EntryLock>(*r)) << "held by " << std::get<HeldBy>(*r).holder;
    return std::move(std::get<EntryLock>(*r));
}

std::string held_by(Instance& who, const std::string& name) {
    auto r = who.locks->Acquire(name);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    if (!r || !std::holds_alternative<HeldBy>(*r)) {
        ADD_FAILURE() << "acquired " << name;
        return "";
    }
    return std::get<HeldBy>(*r).holder;
}

using testing_support::eventually;

class EntryLockTest : public testing_support::SharedEtcdCluster<1> {
  protected:
    void SetUp() override {
        SharedEtcdCluster::SetUp();
        if (stopped()) return;
        settings_ = settings_for(cluster_->endpoints(), prefix_);
    }
    bool present(Instance& who, const std::string& name) {
        auto kv = who.client->Get(who.locks->key_for(name));
        EXPECT_TRUE(kv.has_value());
        return kv && kv->has_value();
    }

    EtcdSettings settings_;
};

TEST(InstanceId, NamesHostAndPidAndDiffersEachTime) {
    std::string a = new_instance_id(), b = new_instance_id();
    EXPECT_NE(a, b);
    EXPECT_NE(a.find(" pid " + std::to_string(getpid()) + " instance "), std::string::npos) << a;
    EXPECT_EQ(a.substr(0, a.find(" pid ")), b.substr(0, b.find(" pid ")));
}

TEST_F(EntryLockTest, OneHolderAtATimeAndReleaseHandsItOver) {
    Instance a(settings_), b(settings_);
    EntryLock first = take(a, "www");
    EXPECT_EQ(first.key(), settings_.prefix + "v1/locks/www");
    EXPECT_TRUE(a.locks->held(first));
    EXPECT_FALSE(b.locks->held(first));  // not b's lock
    auto kv = a.client->Get(first.key());
    ASSERT_TRUE(kv && *kv);
    EXPECT_EQ((*kv)->value, a.locks->holder());
    EXPECT_EQ((*kv)->create_revision, first.create_revision());
    EXPECT_EQ((*kv)->lease, first.lease());

    EXPECT_EQ(held_by(b, "www"), a.locks->holder());
    EXPECT_EQ(held_by(a, "www"), a.locks->holder());  // a second holder in a is refused too
    EntryLock other = take(b, "mail");  // locks are per entry

    first.Release();
    EXPECT_FALSE(a.locks->held(first));
    EXPECT_FALSE(present(a, "www"));
    {
        EntryLock second = take(b, "www");
        EXPECT_GT(second.create_revision(), first.create_revision());
        EXPECT_EQ(held_by(a, "www"), b.locks->holder());
        first.Release();  // released already: nothing is sent, b's lock stays
        EXPECT_TRUE(present(a, "www"));
        EntryLock moved = std::move(second);
        EXPECT_TRUE(b.locks->held(moved));
    }  // released as it goes
    EXPECT_FALSE(present(a, "www"));

    // Stopping the keeper revokes its lease: every lock bound to it goes.
    ASSERT_TRUE(b.keeper->Stop().has_value());
    EXPECT_FALSE(b.locks->held(other));
    EXPECT_FALSE(present(a, "mail"));
    auto refused = b.locks->Acquire("mail");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::kRefused);
    take(a, "mail");
}

// A lease lost, the two ways it happens: the lock is void, its key goes, another instance
// takes it, and the old holder's fenced write fails while the new one's passes.
TEST_F(EntryLockTest, ALostLeaseHandsTheLockOverAndFencesTheOldHolder) {
    struct Case {
        const char* how;
        void (*lose)(Instance& holder, EtcdCluster& cluster, int64_t lease);
    };
    const Case cases[] = {
        {"keepalives stop",
         [](Instance& holder, EtcdCluster&, int64_t) { holder.keeper->PauseKeepAlives(true); }},
        {"etcd drops the lease",
         [](Instance&, EtcdCluster& cluster, int64_t lease) {
             std::string answer = cluster.Post(0, "/v3/lease/revoke",
                                               "{\"ID\":\"" + std::to_string(lease) + "\"}");
             ASSERT_NE(answer.find("header"), std::string::npos) << answer;
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        const std::string name = "www" + std::to_string(n++);
        const std::string entry = settings_.prefix + "v1/entries/" + name;
        Instance a(settings_), b(settings_);
        EntryLock old = take(a, name);
        EXPECT_FALSE(a.keeper->lost());
        auto lost_at = Clock::now();
        c.lose(a, *cluster_, old.lease());

        ASSERT_TRUE(eventually([&] { return a.lost_calls.load() > 0; }, 4s));
        EXPECT_EQ(a.lost_lease.load(), old.lease());
        EXPECT_TRUE(a.keeper->lost());
        EXPECT_FALSE(a.locks->held(old));
        // Counted from the last keepalive that got through: never later than the TTL.
        EXPECT_LE(Clock::now() - lost_at, std::chrono::seconds(kTtl) + 500ms);
        ASSERT_TRUE(eventually([&] { return !present(b, name); }, 4s)) << "the key stayed";
        EntryLock taken = take(b, name);

        auto write = [&](const EntryLock& lock, const std::string& value) {
            auto r = b.client->GuardedTxn({{lock.fence(), Compare::ModRevision(entry, 0)},
                                           {PutRequest{entry, value, 0}},
                                           {}});
            EXPECT_TRUE(r.has_value()) << r.error().message;
            return r && r->succeeded;
        };
        EXPECT_FALSE(write(old, "from a"));
        EXPECT_TRUE(write(taken, "from b"));

        // The next use grants a fresh lease; the old lock's release leaves b's alone.
        EXPECT_EQ(held_by(a, name), b.locks->holder());
        EXPECT_FALSE(a.keeper->lost());
        old.Release();
        EXPECT_TRUE(b.locks->held(taken));
        EXPECT_TRUE(present(b, name));
        EXPECT_EQ(a.lost_calls.load(), 1);
        a.keeper->PauseKeepAlives(false);
    }
}

TEST_F(EntryLockTest, ALeaseDroppedBeforeTheKeeperNoticedIsReplacedAtOnce) {
    Instance a(settings_);
    EntryLock first = take(a, "www");
    ASSERT_TRUE(a.client->RevokeLease(first.lease()).has_value());
    // The txn meets "lease not found" before any keepalive could tell.
    EntryLock second = take(a, "mail");
    EXPECT_NE(second.lease(), first.lease());
    EXPECT_TRUE(a.locks->held(second));
    EXPECT_FALSE(a.locks->held(first));
    EXPECT_EQ(a.lost_calls.load(), 1);
}

// The first txn reaches etcd and its answer is lost; the client sends it again elsewhere,
// where it fails its compare on the first try's own put: the lock is ours all the same.
TEST_F(EntryLockTest, ATxnWhoseAnswerGotLostStillTakesTheLock) {
    std::atomic<int> swallowed{0};
    testing_support::LoopbackServer lossy([&](httplib::Server& server) {
        server.Post("/v3/kv/txn", [&](const httplib::Request& request, httplib::Response& response) {
            std::string answer = cluster_->Post(0, "/v3/kv/txn", request.body);
            ++swallowed;
            std::this_thread::sleep_for(1500ms);  // past the client's time-out
            response.set_content(answer, "application/json");
        });
    });
    Instance a(settings_, {"http://127.0.0.1:" + std::to_string(lossy.port()), cluster_->endpoint(0)});
    Instance b(settings_);
    EntryLock lock = take(a, "www");
    EXPECT_EQ(swallowed.load(), 1);
    EXPECT_TRUE(a.locks->held(lock));
    EXPECT_EQ(held_by(b, "www"), a.locks->holder());
    auto kv = b.client->Get(lock.key());
    ASSERT_TRUE(kv && *kv);
    EXPECT_EQ((*kv)->create_revision, lock.create_revision());
}

// A second claim in the same process: its txn's answer is lost and the repeat finds the
// first claim's lock, same holder, same lease. That lock is not the second claim's: had it
// been granted, the first claim's release would delete it while the second issues.
TEST_F(EntryLockTest, ARepeatedTxnDoesNotTakeALockThisProcessHoldsAlready) {
    std::atomic<bool> lose{false};
    std::atomic<int> swallowed{0};
    testing_support::LoopbackServer lossy([&](httplib::Server& server) {
        server.Post("/v3/kv/txn", [&](const httplib::Request& request, httplib::Response& response) {
            std::string answer = cluster_->Post(0, "/v3/kv/txn", request.body);
            if (lose.exchange(false)) {
                ++swallowed;
                std::this_thread::sleep_for(1500ms);  // past the client's time-out
            }
            response.set_content(answer, "application/json");
        });
    });
    Instance a(settings_, {"http://127.0.0.1:" + std::to_string(lossy.port()), cluster_->endpoint(0)});
    EntryLock first = take(a, "www");
    lose = true;
    EXPECT_EQ(held_by(a, "www"), a.locks->holder());
    EXPECT_EQ(swallowed.load(), 1);
    EXPECT_TRUE(a.locks->held(first));
    // Once the first is released, the next claim takes it.
    first.Release();
    EntryLock second = take(a, "www");
    EXPECT_NE(second.create_revision(), 0);
}

TEST_F(EntryLockTest, WaitReleasedEndsWithTheReleaseTheTimeOrStop) {
    Instance a(settings_), b(settings_);
    auto none = b.locks->WaitReleased("www", 5s);
    ASSERT_TRUE(none.has_value()) << none.error().message;
    EXPECT_EQ(*none, EntryLocks::Waited::kReleased);  // nobody holds it

    EntryLock lock = take(a, "www");
    auto waited = b.locks->WaitReleased("www", 300ms);
    ASSERT_TRUE(waited.has_value()) << waited.error().message;
    EXPECT_EQ(*waited, EntryLocks::Waited::kTimedOut);

    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop = true;
    });
    auto stopped = b.locks->WaitReleased("www", 10s, &stop);
    stopper.join();
    ASSERT_TRUE(stopped.has_value()) << stopped.error().message;
    EXPECT_EQ(*stopped, EntryLocks::Waited::kStopped);

    // A put on the key (the holder's value rewritten) is no release.
    std::thread releaser([&] {
        std::this_thread::sleep_for(200ms);
        auto kv = a.client->Get(lock.key());
        if (kv && *kv) (void)a.client->Put({lock.key(), (*kv)->value, (*kv)->lease});
        std::this_thread::sleep_for(200ms);
        lock.Release();
    });
    auto released = b.locks->WaitReleased("www", 10s);
    releaser.join();
    ASSERT_TRUE(released.has_value()) << released.error().message;
    EXPECT_EQ(*released, EntryLocks::Waited::kReleased);
    EXPECT_FALSE(present(b, "www"));
}

// Three members, the leader killed while an instance holds a lock: keepalives go on through
// the others, so the lock outlives the election and the lease's TTL. (The TTL is longer than
// an election here: a 2 s lease does not survive the 1-2 s etcd takes to elect a leader.)
TEST(EntryLockCluster, ALockOutlivesTheLossOfTheLeader) {
    if (auto reason = EtcdCluster::skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
    EtcdCluster cluster;
    ASSERT_EQ(cluster.Start(3), "");
    int leader = cluster.Leader();
    ASSERT_GE(leader, 0);
    // Each instance talks to the leader first.
    std::vector<std::string> endpoints{cluster.endpoint(leader)};
    for (int i = 0; i < cluster.size(); ++i)
        if (i != leader) endpoints.push_back(cluster.endpoint(i));
    EtcdSettings s = settings_for(endpoints, "/certnook/");
    s.lease_ttl_seconds = 4;
    Instance a(s), b(s);
    EntryLock lock = take(a, "www");
    cluster.Kill(leader);
    std::this_thread::sleep_for(std::chrono::seconds(s.lease_ttl_seconds + 1));
    EXPECT_EQ(a.lost_calls.load(), 0);
    EXPECT_TRUE(a.locks->held(lock));
    EXPECT_EQ(held_by(b, "www"), a.locks->holder());
    lock.Release();
    take(b, "www");
}

#else

TEST(EntryLock, Skipped) { GTEST_SKIP() << EtcdCluster::skip_reason(); }

#endif

}  // namespace
}  // namespace certnook::etcd
