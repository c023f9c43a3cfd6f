// The CA account's orders counted across a cluster, against a real three-member etcd cluster on
// loopback: two instances (two stores over one prefix), each with its own model of the CA's
// limits, share one allowance, and counts made at once from several threads all land.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "cluster/etcd_store.h"
#include "service/ca_limits.h"
#include "store_fixture.h"
#include "support/etcd_cluster.h"

namespace certnook::cluster {
namespace {

#ifndef _WIN32

using namespace std::chrono;
using service::PlannedOrder;
using service::SharedCaLimits;

const sys_seconds kNow = sys_days{2026y / December / 15} + hours(4);

PlannedOrder new_order(const char* name) { return PlannedOrder{{name}, false, false}; }

class ClusterOrderCount
    : public testing_support::SharedEtcdCluster<3, store::testing::ScratchDir> {
  protected:
    void SetUp() override {
        SharedEtcdCluster::SetUp();
        if (stopped()) return;
        settings_.endpoints = cluster_->endpoints();
        settings_.prefix = prefix_;
        settings_.lease_ttl_seconds = 5;
    }

    std::unique_ptr<EtcdStore> open() {
        auto s = EtcdStore::Open(settings_);
        EXPECT_TRUE(s.has_value()) << s.error().message;
        return s ? std::move(*s) : nullptr;
    }

    etcd::EtcdSettings settings_;
};

TEST_F(ClusterOrderCount, TwoInstancesShareTheAccountsOrders) {
    if (stopped()) return;
    auto store_a = open(), store_b = open();
    ASSERT_TRUE(store_a && store_b);
    service::CaLimitSettings three;
    three.orders_per_account = 3;
    SharedCaLimits a(three, service::store_order_ledger(*store_a));
    SharedCaLimits b(three, service::store_order_ledger(*store_b));

    // a places two orders, b one: either model alone would let more go.
    for (const char* name : {"a1.example", "a2.example"}) {
        a.Refresh(kNow);
        ASSERT_FALSE(a.take(new_order(name), kNow));
        a.Placed(kNow);
    }
    b.Refresh(kNow + 1min);
    ASSERT_FALSE(b.take(new_order("b1.example"), kNow + 1min));
    b.Placed(kNow + 1min);

    const sys_seconds later = kNow + 2min;
    for (SharedCaLimits* model : {&a, &b}) {
        model->Refresh(later);
        EXPECT_EQ(model->blocked_until(new_order("x.example"), later), kNow + hours(3));
        EXPECT_TRUE(model->take(new_order("x.example"), later).has_value());
        // Renewals the CA scheduled are never held back.
        EXPECT_FALSE(model->blocked_until(PlannedOrder{{"x.example"}, true, true}, later));
    }
    // The oldest order leaves the window, and one more may go.
    b.Refresh(kNow + hours(3));
    EXPECT_FALSE(b.blocked_until(new_order("x.example"), kNow + hours(3)));
    // What is out of every window is dropped from the count as it changes.
    ASSERT_TRUE(store_a->CountOrder(kNow + hours(4), kNow + hours(1)));
    auto kept = store_b->CountedOrders(sys_seconds{});
    ASSERT_TRUE(kept.has_value()) << kept.error().message;
    EXPECT_EQ(*kept, std::vector<sys_seconds>{kNow + hours(4)});
}

TEST_F(ClusterOrderCount, CountsFromSeveralInstancesAtOnceAllLand) {
    if (stopped()) return;
    auto store_a = open(), store_b = open();
    ASSERT_TRUE(store_a && store_b);
    constexpr int kThreads = 4, kEach = 8;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        EtcdStore* store = t % 2 ? store_b.get() : store_a.get();
        threads.emplace_back([store, t, &failures] {
            for (int i = 0; i < kEach; ++i)
                if (!store->CountOrder(kNow + seconds(t * kEach + i), kNow - hours(3)))
                    ++failures[t];
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    auto counted = store_a->CountedOrders(kNow);
    ASSERT_TRUE(counted.has_value()) << counted.error().message;
    ASSERT_EQ(counted->size(), static_cast<size_t>(kThreads * kEach));
    for (size_t k = 0; k < counted->size(); ++k)
        EXPECT_EQ((*counted)[k], kNow + seconds(static_cast<long long>(k)));
}

#endif

}  // namespace
}  // namespace certnook::cluster
