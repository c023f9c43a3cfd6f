#include "http/store_entries.h"

#include <mutex>
#include <unordered_map>

namespace certnook::http {
namespace {

// Each entry's DomainData JSON as last read, with what tells whether it is still current: the
// store's save count (saves of this process) and the files' stamp (saves of any process, such
// as an `apply` beside the service). The store changes a few times a year; a request then
// costs a few stat calls instead of three reads and the JSON escaping.
class EntryJsonCache {
  public:
    explicit EntryJsonCache(const store::CertStore& store) : store_(store) {}

    std::expected<EntryTexts, store::EntryFault> get(const std::string& name) {
        const std::uint64_t saves = store_.saves();
        if (auto hit = find(name, saves)) return EntryTexts{{}, std::move(hit)};
        store::EntryStamp stamp;
        auto files = store_.Read(name, &stamp);
        if (!files) {
            forget(name);
            return std::unexpected(files.error());
        }
        auto json = std::make_shared<const std::string>(domain_data_json(*files));
        // An empty stamp (commit under way) is never kept: the next request reads again.
        if (stamp.id.index() != 0) {
            std::lock_guard lock(mu_);
            slots_[name] = Slot{saves, std::move(stamp), json};
        }
        return EntryTexts{{}, std::move(json)};
    }

  private:
    struct Slot {
        std::uint64_t saves;
        store::EntryStamp stamp;
        std::shared_ptr<const std::string> json;
    };

    std::shared_ptr<const std::string> find(const std::string& name, std::uint64_t saves) {
        Slot slot;
        {
            std::lock_guard lock(mu_);
            auto it = slots_.find(name);
            if (it == slots_.end() || it->second.saves != saves) return nullptr;
            slot = it->second;
        }
        // Outside the lock: a few stat calls.
        if (!store_.Stamp(name).matches(slot.stamp)) return nullptr;
        return slot.json;
    }

    void forget(const std::string& name) {
        std::lock_guard lock(mu_);
        slots_.erase(name);
    }

    const store::CertStore& store_;
    std::mutex mu_;
    // Only names the store could read get a slot: bounded by the entries on disk.
    std::unordered_map<std::string, Slot> slots_;
};

}  // namespace

EntryReader store_entry_reader(const store::CertStore& store) {
    return [&store](const std::string& name) -> std::expected<EntryTexts, store::EntryFault> {
        auto files = store.Read(name);
        if (!files) return std::unexpected(files.error());
        return EntryTexts{std::move(*files)};
    };
}

EntryReader cached_entry_reader(const store::CertStore& store) {
    auto cache = std::make_shared<EntryJsonCache>(store);
    return [cache](const std::string& name) { return cache->get(name); };
}

}  // namespace certnook::http
