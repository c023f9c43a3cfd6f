/*
 * Stores created records under one mutex, keyed by normalized name and exact value; Add overwrites
 * an entry with an equal key, and Take removes the entry it returns.
 */
#include "dns/created_records.h"

#include "dns/zone_match.h"

namespace certnook::dns {

void CreatedRecords::Add(const TxtRecord& txt, CreatedRecord record) {
    std::lock_guard lock(mutex_);
    records_[{normalize_name(txt.fqdn), txt.value}] = std::move(record);
}

std::optional<CreatedRecord> CreatedRecords::Take(const TxtRecord& txt) {
    std::lock_guard lock(mutex_);
    auto it = records_.find({normalize_name(txt.fqdn), txt.value});
    if (it == records_.end()) return std::nullopt;
    CreatedRecord r = std::move(it->second);
    records_.erase(it);
    return r;
}

}  // namespace certnook::dns
