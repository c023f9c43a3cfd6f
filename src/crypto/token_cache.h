#pragma once
// A bounded, thread-safe LRU map from token ciphertext to unwrapped key. Unwrapping costs one
// RSA private operation and always gives the same key for the same ciphertext, so clients that
// reuse a token skip it. Bounded both in entries and in bytes (ciphertext + key).
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace certnook::crypto {

class TokenCache {
  public:
    TokenCache(size_t max_entries, size_t max_bytes);
    ~TokenCache();
    TokenCache(const TokenCache&) = delete;
    TokenCache& operator=(const TokenCache&) = delete;

    std::optional<std::string> Find(const std::string& ciphertext);
    void Put(const std::string& ciphertext, const std::string& key);

    size_t entries() const;
    size_t bytes() const;

  private:
    struct Entry {
        std::string ciphertext;
        std::string key;
    };
    using List = std::list<Entry>;
    void evict_locked();
    static void wipe(Entry& e);

    const size_t max_entries_;
    const size_t max_bytes_;
    mutable std::mutex mu_;
    List lru_;  // most recently used first
    std::unordered_map<std::string, List::iterator> index_;
    size_t bytes_ = 0;
};

}  // namespace certnook::crypto
