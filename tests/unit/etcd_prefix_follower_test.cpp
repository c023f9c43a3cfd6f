// The prefix follower against real etcd on loopback: writes by another client under the prefix
// (and none outside it) reach on_change, a compacted start revision and a lost member lead to
// a resync after which changes are seen again, and Stop() does not wait out an outage.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "etcd/client.h"
#include "etcd/prefix_follower.h"
#include "support/etcd_cluster.h"
#include "support/fault_proxy.h"

namespace certnook::etcd {
namespace {

using testing_support::EtcdCluster;
using namespace std::chrono_literals;

#ifndef _WIN32

std::unique_ptr<Client> client_for(std::vector<std::string> endpoints) {
    EtcdSettings s;
    s.endpoints = std::move(endpoints);
    auto c = Client::Create(s);
    EXPECT_TRUE(c.has_value());
    return c ? std::move(*c) : nullptr;
}

// What the follower told, and a way to wait for it.
class Heard {
  public:
    // `on_resync_too` runs first; a resync it fails is not counted.
    FollowerCallbacks callbacks(std::function<Status()> on_resync_too = {}) {
        return {[this](const std::string& key) {
                    std::lock_guard lock(mutex_);
                    changes_.push_back(key);
                    changed_.notify_all();
                },
                [this, extra = std::move(on_resync_too)]() -> Status {
                    if (extra) {
                        if (auto s = extra(); !s) return s;
                    }
                    std::lock_guard lock(mutex_);
                    ++resyncs_;
                    changed_.notify_all();
                    return {};
                }};
    }
    // Generous: these wait for correctness, not speed.
    bool WaitFor(const std::function<bool(const std::vector<std::string>&, int)>& done,
                 std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(changes_, resyncs_); });
    }
    bool WaitForKey(const std::string& key) {
        return WaitFor([&](const std::vector<std::string>& changes, int) {
            return std::find(changes.begin(), changes.end(), key) != changes.end();
        });
    }
    std::vector<std::string> changes() {
        std::lock_guard lock(mutex_);
        return changes_;
    }
    int resyncs() {
        std::lock_guard lock(mutex_);
        return resyncs_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> changes_;
    int resyncs_ = 0;
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::unique_ptr<PrefixFollower> follow(const std::vector<std::string>& endpoints,
                                       const std::string& prefix, FollowerCallbacks callbacks) {
    EtcdSettings s;
    s.endpoints = endpoints;
    auto f = PrefixFollower::Start(s, prefix, std::move(callbacks));
    EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message);
    return f ? std::move(*f) : nullptr;
}

// A three-member cluster's graceful stop takes seconds here (each member hands over or waits
// for its peers); these tests keep no data, so they end it by killing the members.
void kill_all(EtcdCluster& cluster) {
    for (int i = 0; i < cluster.size(); ++i) cluster.Kill(i);
}

// One three-member cluster for the tests that leave it whole.
class EtcdPrefixFollowerTest : public testing_support::SharedEtcdCluster<3> {
  protected:
    void SetUp() override {
        SharedEtcdCluster::SetUp();
        if (stopped()) return;
        // The follower watches through member 0, the other instance writes through the others.
        writer_ = client_for({cluster_->endpoint(1), cluster_->endpoint(2)});
        ASSERT_TRUE(writer_);
    }

    std::unique_ptr<Client> writer_;
};

TEST_F(EtcdPrefixFollowerTest, PutsAndDeletesUnderThePrefixAreHeardAndNothingAfterStop) {
    Heard heard;
    auto follower = follow({cluster_->endpoint(0)}, prefix_, heard.callbacks());
    ASSERT_TRUE(follower);
    ASSERT_TRUE(wait_until([&] { return follower->healthy(); }));
    EXPECT_EQ(heard.resyncs(), 1);

    ASSERT_TRUE(writer_->Put({prefix_ + "a", "1", 0}).has_value());
    // Outside: another tree, and a key that shares the prefix's bytes but for its final "/".
    ASSERT_TRUE(writer_->Put({"/elsewhere/a", "1", 0}).has_value());
    ASSERT_TRUE(writer_->Put({prefix_.substr(0, prefix_.size() - 1) + "x", "1", 0}).has_value());
    ASSERT_TRUE(writer_->Delete({prefix_ + "a", {}}).has_value());
    ASSERT_TRUE(writer_->Put({prefix_ + "b/c", "2", 0}).has_value());
    // Events arrive in order: once the last is heard, every earlier one is too.
    ASSERT_TRUE(heard.WaitForKey(prefix_ + "b/c"));
    EXPECT_EQ(heard.changes(),
              (std::vector<std::string>{prefix_ + "a", prefix_ + "a", prefix_ + "b/c"}));
    EXPECT_EQ(heard.resyncs(), 1);

    follower->Stop();
    EXPECT_FALSE(follower->healthy());
    ASSERT_TRUE(writer_->Put({prefix_ + "late", "3", 0}).has_value());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(heard.changes().size(), 3u);
}

TEST_F(EtcdPrefixFollowerTest, ACompactedStartRevisionLeadsToAResyncAndLaterChangesAreHeard) {
    // Between the first list and its watch, other writes come and the store is compacted past
    // the listed revision: the watch from there is canceled.
    std::once_flag compacted;
    std::string compact_answer;
    Heard heard;
    auto follower = follow({cluster_->endpoint(0)}, prefix_, heard.callbacks([&]() -> Status {
        std::call_once(compacted, [&] {
            int64_t newest = 0;
            for (int i = 0; i < 5; ++i) {
                auto put = writer_->Put({prefix_ + "flood", std::to_string(i), 0});
                if (put) newest = *put;
            }
            compact_answer = cluster_->Post(
                0, "/v3/kv/compaction", "{\"revision\":\"" + std::to_string(newest) + "\"}");
        });
        return {};
    }));
    ASSERT_TRUE(follower);
    ASSERT_TRUE(heard.WaitFor([](const auto&, int resyncs) { return resyncs >= 2; }));
    ASSERT_NE(compact_answer.find("header"), std::string::npos) << compact_answer;
    ASSERT_TRUE(wait_until([&] { return follower->healthy(); }));

    ASSERT_TRUE(writer_->Put({prefix_ + "after", "1", 0}).has_value());
    ASSERT_TRUE(heard.WaitForKey(prefix_ + "after"));
    // The new watch starts after the second list: the flood, older, comes as the resync only.
    EXPECT_EQ(heard.changes(), std::vector<std::string>{prefix_ + "after"});
    EXPECT_EQ(heard.resyncs(), 2);
}

TEST_F(EtcdPrefixFollowerTest, AFailedResyncIsTriedAgainBeforeAnyWatch) {
    // The caller cannot load what the first list stands for: no watch may begin from there.
    std::atomic<int> loads{0};
    std::atomic<bool> healthy_while_failed{false};
    std::unique_ptr<PrefixFollower> follower;
    std::mutex follower_mutex;
    Heard heard;
    auto made = follow({cluster_->endpoint(0)}, prefix_, heard.callbacks([&]() -> Status {
        if (loads++ > 0) return {};
        std::lock_guard lock(follower_mutex);
        if (follower && follower->healthy()) healthy_while_failed = true;
        return fail("injected: the load failed");
    }));
    {
        std::lock_guard lock(follower_mutex);
        follower = std::move(made);
    }
    ASSERT_TRUE(follower);
    ASSERT_TRUE(wait_until([&] { return follower->healthy(); }));
    EXPECT_EQ(loads.load(), 2) << "followed after a failed load without loading again";
    EXPECT_EQ(heard.resyncs(), 1);
    EXPECT_FALSE(healthy_while_failed.load());
    ASSERT_TRUE(writer_->Put({prefix_ + "after", "1", 0}).has_value());
    EXPECT_TRUE(heard.WaitForKey(prefix_ + "after"));
    follower->Stop();
}

TEST(EtcdPrefixFollowerFaults, LosingTheWatchedMemberLeadsToAResyncThroughAnother) {
    if (auto reason = EtcdCluster::skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
    EtcdCluster cluster;
    ASSERT_EQ(cluster.Start(3), "");
    // The follower begins with the leader's endpoint (its loss holds the others up for an
    // election too); the writer never uses it.
    int leader = cluster.Leader();
    ASSERT_GE(leader, 0);
    std::vector<std::string> others;
    for (int i = 0; i < cluster.size(); ++i)
        if (i != leader) others.push_back(cluster.endpoint(i));
    auto writer = client_for(others);
    ASSERT_TRUE(writer);
    Heard heard;
    std::vector<std::string> endpoints{cluster.endpoint(leader)};
    endpoints.insert(endpoints.end(), others.begin(), others.end());
    auto follower = follow(endpoints, "/lost/", heard.callbacks());
    ASSERT_TRUE(follower);
    ASSERT_TRUE(wait_until([&] { return follower->healthy(); }));
    ASSERT_TRUE(writer->Put({"/lost/before", "1", 0}).has_value());
    ASSERT_TRUE(heard.WaitForKey("/lost/before"));

    cluster.Kill(leader);
    // The watch was through that member: it breaks, and comes back through another.
    ASSERT_TRUE(wait_until([&] { return !follower->healthy(); }));
    ASSERT_TRUE(heard.WaitFor([](const auto&, int resyncs) { return resyncs >= 2; }));
    ASSERT_TRUE(wait_until([&] { return follower->healthy(); }));
    // A plain put may fail while a new leader settles in; sent again, it lands.
    ASSERT_TRUE(wait_until([&] { return writer->Put({"/lost/after", "1", 0}).has_value(); }));
    ASSERT_TRUE(heard.WaitForKey("/lost/after"));
    EXPECT_EQ(heard.resyncs(), 2);
    follower->Stop();
    kill_all(cluster);
}

// The watched member loses its quorum: it ends the watch instead of holding it open and
// silent, and the follower is out of step until the cluster is whole again.
TEST(EtcdPrefixFollowerFaults, AMemberWithoutQuorumEndsTheWatch) {
    if (auto reason = EtcdCluster::skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
    EtcdCluster cluster;
    ASSERT_EQ(cluster.Start(3), "");
    Heard heard;
    auto follower = follow({cluster.endpoint(0)}, "/quorum/", heard.callbacks());
    ASSERT_TRUE(follower);
    ASSERT_TRUE(wait_until([&] { return follower->healthy(); }));
    cluster.Kill(1);
    cluster.Kill(2);
    EXPECT_TRUE(wait_until([&] { return !follower->healthy(); }, 15s))
        << "the watch on a member without a leader still counts as following";
    ASSERT_TRUE(cluster.Restart(1)) << cluster.log(1);
    ASSERT_TRUE(cluster.Restart(2)) << cluster.log(2);
    ASSERT_TRUE(wait_until([&] { return follower->healthy(); }, 20s));
    auto writer = client_for(cluster.endpoints());
    ASSERT_TRUE(writer);
    ASSERT_TRUE(wait_until([&] { return writer->Put({"/quorum/back", "1", 0}).has_value(); }));
    EXPECT_TRUE(heard.WaitForKey("/quorum/back"));
    follower->Stop();
    kill_all(cluster);
}

// The watched member's host stops (its kernel keeps the connection: no reset, and keep-alive
// probes are answered): the quiet watch is checked, found dead, and left for another member.
TEST(EtcdPrefixFollowerFaults, AFrozenMemberIsLeftForAnother) {
    if (auto reason = EtcdCluster::skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
    EtcdCluster cluster;
    ASSERT_EQ(cluster.Start(3), "");
    int leader = cluster.Leader();
    ASSERT_GE(leader, 0);
    // A member that does not lead, so that the others need no election.
    int watched = (leader + 1) % 3;
    std::vector<std::string> endpoints{cluster.endpoint(watched)}, others;
    for (int i = 0; i < 3; ++i)
        if (i != watched) others.push_back(cluster.endpoint(i));
    endpoints.insert(endpoints.end(), others.begin(), others.end());
    auto writer = client_for(others);
    ASSERT_TRUE(writer);
    Heard heard;
    auto follower = follow(endpoints, "/frozen/", heard.callbacks());
    ASSERT_TRUE(follower);
    ASSERT_TRUE(wait_until([&] { return follower->healthy(); }));

    cluster.Freeze(watched, true);
    ASSERT_TRUE(writer->Put({"/frozen/meanwhile", "1", 0}).has_value());
    // Either heard as a change or taken in by a new resync through another member.
    EXPECT_TRUE(heard.WaitFor([&](const std::vector<std::string>& changes, int resyncs) {
        return resyncs >= 2 ||
               std::find(changes.begin(), changes.end(), "/frozen/meanwhile") != changes.end();
    }, 20s)) << "a watch on a frozen member is still waited on";
    ASSERT_TRUE(wait_until([&] { return follower->healthy(); }));
    ASSERT_TRUE(writer->Put({"/frozen/after", "1", 0}).has_value());
    EXPECT_TRUE(heard.WaitForKey("/frozen/after"));
    follower->Stop();
    cluster.Freeze(watched, false);
    kill_all(cluster);
}

// Member 0 is cut off from its peers (every peer connection goes through a proxy of the
// test's), alive, while members 1 and 2 keep the quorum and take a write: the follower,
// watching through member 0, hears of it through another member.
TEST(EtcdPrefixFollowerFaults, AMemberCutOffFromItsPeersIsLeftForAnother) {
    using testing_support::FaultProxy;
    if (auto reason = EtcdCluster::skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
    std::vector<std::unique_ptr<FaultProxy>> peers;
    EtcdCluster cluster;
    ASSERT_EQ(cluster.Start(3, {}, nullptr,
                            [&](int, int port) {
                                peers.push_back(std::make_unique<FaultProxy>(port));
                                return peers.back()->port();
                            }),
              "");
    const std::string cut_off = cluster.PeerId(0);
    ASSERT_FALSE(cut_off.empty());
    auto writer = client_for({cluster.endpoint(1), cluster.endpoint(2)});
    ASSERT_TRUE(writer);
    Heard heard;
    auto follower = follow(cluster.endpoints(), "/cut/", heard.callbacks());
    ASSERT_TRUE(follower);
    ASSERT_TRUE(wait_until([&] { return follower->healthy(); }));
    ASSERT_TRUE(writer->Put({"/cut/before", "1", 0}).has_value());
    ASSERT_TRUE(heard.WaitForKey("/cut/before"));

    // Nothing reaches member 0, and nothing it sends reaches the others.
    peers[0]->Refuse(true);
    peers[0]->Cut();
    for (int i : {1, 2}) {
        peers[i]->SetRule([cut_off](const std::string& head, const std::string&) {
            return head.find("X-Server-From: " + cut_off + "\r\n") != std::string::npos
                       ? FaultProxy::Action::kFail
                       : FaultProxy::Action::kForward;
        });
        peers[i]->Cut();
    }
    // A new leader may be elected first (member 0 may have led).
    ASSERT_TRUE(wait_until([&] { return writer->Put({"/cut/during", "1", 0}).has_value(); },
                           20s));
    EXPECT_TRUE(heard.WaitFor([&](const std::vector<std::string>& changes, int resyncs) {
        return resyncs >= 2 ||
               std::find(changes.begin(), changes.end(), "/cut/during") != changes.end();
    }, 20s)) << "the watch on the cut-off member is still waited on";
    ASSERT_TRUE(wait_until([&] { return follower->healthy(); }));
    ASSERT_TRUE(writer->Put({"/cut/after", "1", 0}).has_value());
    EXPECT_TRUE(heard.WaitForKey("/cut/after"));
    follower->Stop();
    kill_all(cluster);
}

TEST(EtcdPrefixFollowerFaults, AnOutageIsWaitedOutAndDoesNotHoldUpStop) {
    if (auto reason = EtcdCluster::skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
    EtcdCluster cluster;
    ASSERT_EQ(cluster.Start(1), "");
    auto writer = client_for(cluster.endpoints());
    ASSERT_TRUE(writer);
    Heard heard;
    auto follower = follow(cluster.endpoints(), "/gone/", heard.callbacks());
    ASSERT_TRUE(follower);
    ASSERT_TRUE(wait_until([&] { return follower->healthy(); }));

    // etcd gone for a while (the back-off grows) and back: followed again after a resync.
    cluster.Kill(0);
    ASSERT_TRUE(wait_until([&] { return !follower->healthy(); }));
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(cluster.Restart(0)) << cluster.log(0);
    ASSERT_TRUE(wait_until([&] { return follower->healthy(); }));
    EXPECT_EQ(heard.resyncs(), 2);
    ASSERT_TRUE(writer->Put({"/gone/back", "1", 0}).has_value());
    ASSERT_TRUE(heard.WaitForKey("/gone/back"));

    // Gone again: Stop() interrupts the back-off rather than waiting out a pause or the
    // Client's default five-second request time-out.
    cluster.Kill(0);
    ASSERT_TRUE(wait_until([&] { return !follower->healthy(); }));
    std::this_thread::sleep_for(1500ms);
    auto before = std::chrono::steady_clock::now();
    follower->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
    EXPECT_FALSE(follower->healthy());
}

TEST(EtcdPrefixFollowerSettings, AnEmptyPrefixIsRefused) {
    auto f = PrefixFollower::Start(EtcdSettings{}, "", {});
    ASSERT_FALSE(f.has_value());
    EXPECT_NE(f.error().message.find("prefix"), std::string::npos);
}

#endif

}  // namespace
}  // namespace certnook::etcd
