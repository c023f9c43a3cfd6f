#include "clients/nonce_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace certnook::clients {
namespace {

using namespace std::chrono;

const sys_seconds kT0{sys_days{2026y / December / 17}};
constexpr seconds kWindow{300};

std::string nonce(int i) {
    return "nonce-" + std::to_string(i);
}

TEST(ClientNonceCache, ReplayInsideTheWindowIsRefusedPerClient) {
    NonceCache cache(100);
    EXPECT_TRUE(cache.first_use("web1", "n1", kT0, kT0, kWindow));
    EXPECT_FALSE(cache.first_use("web1", "n1", kT0, kT0 + seconds(299), kWindow));
    EXPECT_TRUE(cache.first_use("web2", "n1", kT0, kT0, kWindow));
    // The pair is the key: no mixing of client and nonce texts.
    EXPECT_TRUE(cache.first_use("web", "1n1", kT0, kT0, kWindow));
    EXPECT_TRUE(cache.first_use("web1", "n2", kT0, kT0, kWindow));
    EXPECT_EQ(cache.size(), 4u);
}

TEST(ClientNonceCache, ForgetsWhatTheWindowHasLeftBehind) {
    NonceCache cache(100);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(cache.first_use("web1", nonce(i), kT0, kT0, kWindow));
    ASSERT_TRUE(cache.first_use("web1", "late", kT0 + seconds(100), kT0 + seconds(100), kWindow));
    // At the window's end the entries are still needed (the verifier still takes kT0).
    EXPECT_FALSE(cache.first_use("web1", nonce(0), kT0, kT0 + kWindow, kWindow));
    // Past it they are gone, and the newer one stays.
    EXPECT_TRUE(cache.first_use("web1", "other", kT0 + seconds(301), kT0 + seconds(301), kWindow));
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_FALSE(cache.first_use("web1", "late", kT0 + seconds(100), kT0 + seconds(301), kWindow));
}

TEST(ClientNonceCache, FullCacheDropsTheOldestAndNeverLetsAReplayIn) {
    NonceCache cache(4);
    for (int i = 0; i < 4; ++i) {
        sys_seconds created = kT0 + seconds(i);
        ASSERT_TRUE(cache.first_use("web1", nonce(i), created, kT0 + seconds(10), kWindow));
    }
    // Full: the oldest (created kT0) goes, and requests created then or before are refused.
    EXPECT_TRUE(cache.first_use("web1", nonce(4), kT0 + seconds(4), kT0 + seconds(10), kWindow));
    EXPECT_EQ(cache.size(), 4u);
    EXPECT_FALSE(cache.first_use("web1", nonce(0), kT0, kT0 + seconds(10), kWindow));
    EXPECT_FALSE(cache.first_use("web1", "fresh", kT0, kT0 + seconds(10), kWindow));
    // The rest are still remembered.
    for (int i = 1; i <= 4; ++i)
        EXPECT_FALSE(
            cache.first_use("web1", nonce(i), kT0 + seconds(i), kT0 + seconds(10), kWindow));
    // A new request no younger than everything kept is taken but not kept; the floor rises
    // to it, so its replay is refused all the same.
    EXPECT_TRUE(cache.first_use("web1", "old", kT0 + seconds(1), kT0 + seconds(10), kWindow));
    EXPECT_EQ(cache.size(), 4u);
    EXPECT_FALSE(cache.first_use("web1", "old", kT0 + seconds(1), kT0 + seconds(10), kWindow));
}

TEST(ClientNonceCache, CapacityHoldsUnderAFlood) {
    NonceCache cache(1000);
    int accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        sys_seconds at = kT0 + seconds(i / 100);  // 100 requests a second
        if (cache.first_use("web1", nonce(i), at, at, kWindow)) ++accepted;
        ASSERT_LE(cache.size(), 1000u);
    }
    // Everything fresh was taken: the dropped ones were older than what came after.
    EXPECT_EQ(accepted, 20000);
    // All of them are still inside the window: each is either remembered or behind the floor.
    const sys_seconds end = kT0 + seconds(199);
    for (int i = 0; i < 20000; ++i) {
        sys_seconds at = kT0 + seconds(i / 100);
        ASSERT_FALSE(cache.first_use("web1", nonce(i), at, end, kWindow)) << i;
    }
}

TEST(ClientNonceCache, EachNonceIsTakenOnceAcrossThreads) {
    NonceCache cache(100000);
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i)
                if (cache.first_use("web1", nonce(i), kT0, kT0, kWindow)) ++accepted;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(accepted.load(), 2000);
    EXPECT_EQ(cache.size(), 2000u);
}

}  // namespace
}  // namespace certnook::clients
