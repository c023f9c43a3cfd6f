/*
 * Hands out one lock per key, made on first use. locks_mutex_ covers only the lookup, so waiting
 * for one entry does not block others.
 */
#include "store/cert_store.h"

namespace certnook::store {

std::shared_mutex& CertStore::entry_lock(const std::string& key) const {
    std::lock_guard<std::mutex> guard(locks_mutex_);
    auto& slot = locks_[key];
    if (!slot) slot = std::make_unique<std::shared_mutex>();
    return *slot;
}

std::shared_lock<std::shared_mutex> CertStore::lock_for_read(const std::string& name) const {
    return std::shared_lock<std::shared_mutex>(entry_lock(entry_dir(name)));
}

}  // namespace certnook::store
