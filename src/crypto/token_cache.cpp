#include "crypto/token_cache.h"

#include <openssl/crypto.h>

namespace certnook::crypto {

TokenCache::TokenCache(size_t max_entries, size_t max_bytes)
    : max_entries_(max_entries), max_bytes_(max_bytes) {}

TokenCache::~TokenCache() {
    for (auto& e : lru_) wipe(e);
}

void TokenCache::wipe(Entry& e) {
    OPENSSL_cleanse(e.key.data(), e.key.size());
}

std::optional<std::string> TokenCache::Find(const std::string& ciphertext) {
    std::lock_guard lock(mu_);
    auto it = index_.find(ciphertext);
    if (it == index_.end()) return std::nullopt;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->key;
}

void TokenCache::Put(const std::string& ciphertext, const std::string& key) {
    const size_t size = ciphertext.size() + key.size();
    if (max_entries_ == 0 || size > max_bytes_) return;
    std::lock_guard lock(mu_);
    auto it = index_.find(ciphertext);
    if (it != index_.end()) {
        // Same ciphertext, same key: only its recency changes.
        lru_.splice(lru_.begin(), lru_, it->second);
        return;
    }
    lru_.push_front(Entry{ciphertext, key});
    index_.emplace(ciphertext, lru_.begin());
    bytes_ += size;
    evict_locked();
}

void TokenCache::evict_locked() {
    while (!lru_.empty() && (lru_.size() > max_entries_ || bytes_ > max_bytes_)) {
        Entry& last = lru_.back();
        bytes_ -= last.ciphertext.size() + last.key.size();
        index_.erase(last.ciphertext);
        wipe(last);
        lru_.pop_back();
    }
}

size_t TokenCache::entries() const {
    std::lock_guard lock(mu_);
    return lru_.size();
}

size_t TokenCache::bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
}

}  // namespace certnook::crypto
