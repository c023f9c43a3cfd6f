/*
 * Checks a cache bounded both by its number of entries and by their bytes, counted as key plus
 * value length. Going over either limit drops the least recently used entry, and Find counts as a
 * use.
 */
#include "crypto/token_cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace certnook::crypto {
namespace {

TEST(TokenCache, EvictsLeastRecentlyUsedByCount) {
    // The byte limit is far out of reach here, so the count of 2 decides.
    TokenCache cache(2, 1 << 20);
    cache.Put("c1", "k1");
    cache.Put("c2", "k2");
    EXPECT_EQ(cache.Find("c1"), "k1");  // c1 now most recent
    cache.Put("c3", "k3");
    EXPECT_FALSE(cache.Find("c2"));
    EXPECT_EQ(cache.Find("c1"), "k1");
    EXPECT_EQ(cache.Find("c3"), "k3");
    EXPECT_EQ(cache.entries(), 2u);
}

TEST(TokenCache, EvictsByBytes) {
    TokenCache cache(100, 10);
    cache.Put("aaa", "11");  // 5 bytes
    cache.Put("bbb", "22");  // 10 bytes
    EXPECT_EQ(cache.bytes(), 10u);
    // 15 bytes would exceed 10, so the oldest entry goes.
    cache.Put("ccc", "33");
    EXPECT_FALSE(cache.Find("aaa"));
    EXPECT_EQ(cache.bytes(), 10u);
    cache.Put("too big for the cache", "x");  // larger than the whole budget: not kept
    EXPECT_FALSE(cache.Find("too big for the cache"));
    // Turning away the oversized entry must not cost the two that fit.
    EXPECT_EQ(cache.entries(), 2u);
}

TEST(TokenCache, RepeatedPutKeepsOneEntry) {
    TokenCache cache(10, 100);
    cache.Put("c", "k");
    cache.Put("c", "k");
    EXPECT_EQ(cache.entries(), 1u);
    // Counting the repeated entry twice would give 4.
    EXPECT_EQ(cache.bytes(), 2u);
}

TEST(TokenCache, StaysWithinBoundsUnderConcurrency) {
    TokenCache cache(64, 64 * 40);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 5000; ++i) {
                // 200 names compete for 64 places, which keeps evictions going while other threads
                // look entries up.
                std::string c = "cipher-" + std::to_string((i * 31 + t) % 200);
                if (auto hit = cache.Find(c)) {
                    EXPECT_EQ(*hit, "key-" + c);
                } else {
                    cache.Put(c, "key-" + c);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_LE(cache.entries(), 64u);
    EXPECT_LE(cache.bytes(), 64u * 40);
}

}  // namespace
}  // namespace certnook::crypto
