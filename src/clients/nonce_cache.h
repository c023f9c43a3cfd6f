#pragma once
// The nonces of signed requests seen on this instance within the time window, so a request is
// taken once. Bounded: when full, the oldest are dropped first; a nonce can only be dropped
// early when more than `capacity` signed requests arrived within one window, and then requests
// older than the oldest kept are refused as if replayed (the cache never lets a replay in
// because it was full).
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace certnook::clients {

class NonceCache {
  public:
    explicit NonceCache(size_t capacity = 100000);
    // True and remembered when `nonce` (with its client) was not seen; false for a replay, or
    // when the cache cannot vouch for it (see above). `created` is the request's signed time.
    bool first_use(std::string_view client, std::string_view nonce,
                   std::chrono::sys_seconds created, std::chrono::sys_seconds now,
                   std::chrono::seconds window);
    size_t size() const;

  private:
    struct Impl;
    mutable std::mutex mu_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace certnook::clients
