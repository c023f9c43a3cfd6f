#include "clients/nonce_cache.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <unordered_set>
#include <utility>

namespace certnook::clients {
namespace {

// A client and nonce as 16 bytes of their SHA-256: every entry is the same small size,
// whatever the lengths of the texts.
using Key = std::array<unsigned char, 16>;

struct KeyHash {
    size_t operator()(const Key& k) const {
        size_t h;
        std::memcpy(&h, k.data(), sizeof h);  // already uniformly spread
        return h;
    }
};

Key key_of(std::string_view client, std::string_view nonce) {
    std::string text;
    text.reserve(client.size() + 1 + nonce.size());
    text.append(client).push_back('\0');
    text.append(nonce);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    Key key{};
    if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) == 1 &&
        len >= key.size()) {
        std::memcpy(key.data(), md, key.size());
    } else {
        // Cannot happen with a working OpenSSL; the texts themselves, truncated, still tell
        // most nonces apart.
        ERR_clear_error();
        std::memcpy(key.data(), text.data(), std::min(text.size(), key.size()));
    }
    return key;
}

}  // namespace

struct NonceCache::Impl {
    size_t capacity;
    std::unordered_set<Key, KeyHash> seen;
    std::set<std::pair<int64_t, Key>> by_created;  // oldest first
    // Requests created at or before this were (or may have been) dropped for room.
    int64_t floor = std::numeric_limits<int64_t>::min();
};

NonceCache::NonceCache(size_t capacity) : impl_(std::make_shared<Impl>()) {
    impl_->capacity = capacity ? capacity : 1;
}

bool NonceCache::first_use(std::string_view client, std::string_view nonce,
                           std::chrono::sys_seconds created, std::chrono::sys_seconds now,
                           std::chrono::seconds window) {
    const int64_t created_s = created.time_since_epoch().count();
    const int64_t horizon = (now - window).time_since_epoch().count();
    const Key key = key_of(client, nonce);

    std::lock_guard lock(mu_);
    Impl& c = *impl_;
    // Requests created before the window are refused by the verifier anyway.
    while (!c.by_created.empty() && c.by_created.begin()->first < horizon) {
        c.seen.erase(c.by_created.begin()->second);
        c.by_created.erase(c.by_created.begin());
    }
    if (created_s <= c.floor) return false;
    if (c.seen.contains(key)) return false;
    if (c.seen.size() >= c.capacity) {
        auto oldest = c.by_created.begin();
        if (created_s <= oldest->first) {
            // It would be the first to go: taken, not kept, and the floor shuts out its
            // replays.
            c.floor = created_s;
            return true;
        }
        c.floor = std::max(c.floor, oldest->first);
        c.seen.erase(oldest->second);
        c.by_created.erase(oldest);
    }
    c.seen.insert(key);
    c.by_created.emplace(created_s, key);
    return true;
}

size_t NonceCache::size() const {
    std::lock_guard lock(mu_);
    return impl_->seen.size();
}

}  // namespace certnook::clients
