// libFuzzer target: the token path of every API request, from the hex text of the query to
// the unwrapped key (hex decoding, RSA unwrap with implicit rejection, the key cache), and the
// cache alone against a plain LRU model.
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>

#include "crypto/encoding.h"
#include "crypto/token_cache.h"
#include "fuzz_input.h"
#include "http/payload_crypto.h"
#include "test_key.h"

namespace {

using namespace certnook;
using fuzz::key_text;

// Small limits, so eviction happens within one input.
constexpr http::TokenCacheLimits kLimits{3, 600};

void check_unwrap(std::string_view param) {
    http::TokenUnwrapper tokens(key_text(), kLimits);
    if (!tokens.usable()) std::abort();
    auto key = tokens.decryptParam(param);
    std::string ciphertext = crypto::hex_decode_prefix(param);
    bool in_range = !ciphertext.empty() && ciphertext.size() <= 128;
    if (key.has_value() != in_range) std::abort();
    if (!key) {
        if (key.error() != http::TokenFault::kInvalidToken) std::abort();
        return;
    }
    if (key->size() != 16 && key->size() != 24 && key->size() != 32) std::abort();
    // The cached answer is the fresh one, and leading zero bytes do not make another token.
    if (tokens.decryptParam(param) != key) std::abort();
    if (ciphertext.size() < 128) {
        http::TokenUnwrapper fresh(key_text(), kLimits);
        if (fresh.decryptParam("00" + crypto::hex_encode(ciphertext)) != key) std::abort();
    }
    if (tokens.cache().entries() > kLimits.entries || tokens.cache().bytes() > kLimits.bytes)
        std::abort();
}

// The cache against a list, most recently used first.
void check_cache(fuzz::Input& in) {
    crypto::TokenCache cache(kLimits.entries, 40);
    std::deque<std::pair<std::string, std::string>> model;
    auto model_bytes = [&] {
        size_t n = 0;
        for (const auto& [c, k] : model) n += c.size() + k.size();
        return n;
    };
    auto find = [&](const std::string& c) {
        return std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == c; });
    };
    while (!in.empty()) {
        bool put = in.byte() & 1;
        std::string ciphertext = in.text();
        auto hit = find(ciphertext);
        if (put) {
            std::string key = in.text();
            cache.Put(ciphertext, key);
            // Too large to keep: not even its recency changes.
            bool kept = ciphertext.size() + key.size() <= 40;
            if (kept && hit != model.end()) {
                auto entry = *hit;
                model.erase(hit);
                model.push_front(entry);
            } else if (kept) {
                model.emplace_front(ciphertext, key);
                while (model.size() > kLimits.entries || model_bytes() > 40) model.pop_back();
            }
        } else {
            auto found = cache.Find(ciphertext);
            if (found.has_value() != (hit != model.end())) std::abort();
            if (found) {
                if (*found != hit->second) std::abort();
                auto entry = *hit;
                model.erase(hit);
                model.push_front(entry);
            }
        }
        if (cache.entries() != model.size() || cache.bytes() != model_bytes()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    if (in.byte() & 1)
        check_cache(in);
    else
        check_unwrap(in.rest());
    return 0;
}
