#include "http/store_entries.h"

#include <mutex>
#include <unordered_map>

#include "log/log.h"
#include "store/revoked_record.h"
#include "x509/cert_time.h"
#include "x509/serial_number.h"

namespace certnook::http {
namespace {

// What is said each time the entry's certificate is handed out while it is revoked (empty when
// it is not): a client installs a certificate that browsers refuse, and must not get it unsaid.
std::string revoked_warning(const store::CertStore& store, const std::string& name,
                            const store::EntryFiles& files) {
    auto record = store::ReadRevokedRecord(store, name);
    if (!record) return {};
    auto revoked = store::RevocationOf(*record, files.fullchain);
    if (!revoked) return {};
    return "[WARNING] [" + name + "] the API hands out certificate " + revoked->serial +
           ", revoked at the CA at " + x509::rfc3339_utc(x509::Instant{revoked->revoked_at, 0}) +
           " (reason " + revoked->reason +
           "); it is replaced at the entry's next issuance (certnook apply " + name + ")";
}

std::string chain_serial(const store::EntryFiles& files) {
    auto serial = x509::first_serial_hex(files.fullchain);
    return serial ? *serial : std::string();
}

void warn(const std::string& warning) {
    if (!warning.empty()) log::line(warning);
}

// Each entry's DomainData JSON as last read, with what tells whether it is still current: the
// store's save count (saves of this process) and the files' stamp (saves of any process, such
// as an `apply` beside the service). The store changes a few times a year; a request then
// costs a few stat calls instead of three reads and the JSON escaping.
class EntryJsonCache {
  public:
    explicit EntryJsonCache(const store::CertStore& store) : store_(store) {}

    std::expected<EntryTexts, store::EntryFault> get(const std::string& name) {
        const std::uint64_t saves = store_.saves();
        if (auto hit = find(name, saves)) {
            warn(hit->warning);
            EntryTexts texts{{}, std::shared_ptr<const std::string>(hit, &hit->json)};
            texts.serial = hit->serial;
            return texts;
        }
        store::EntryStamp stamp;
        auto files = store_.Read(name, &stamp);
        if (!files) {
            forget(name);
            return std::unexpected(files.error());
        }
        auto answer = std::make_shared<const Answer>(
            Answer{domain_data_json(*files), revoked_warning(store_, name, *files),
                   chain_serial(*files)});
        warn(answer->warning);
        // An empty stamp (commit under way) is never kept: the next request reads again.
        if (stamp.id.index() != 0) {
            std::lock_guard lock(mu_);
            slots_[name] = Slot{saves, std::move(stamp), answer};
        }
        EntryTexts texts{{}, std::shared_ptr<const std::string>(answer, &answer->json)};
        texts.serial = answer->serial;
        return texts;
    }

  private:
    struct Answer {
        std::string json;
        std::string warning;  // empty: the certificate is not known to be revoked
        std::string serial;
    };
    struct Slot {
        std::uint64_t saves;
        store::EntryStamp stamp;
        std::shared_ptr<const Answer> answer;
    };

    std::shared_ptr<const Answer> find(const std::string& name, std::uint64_t saves) {
        Slot slot;
        {
            std::lock_guard lock(mu_);
            auto it = slots_.find(name);
            if (it == slots_.end() || it->second.saves != saves) return nullptr;
            slot = it->second;
        }
        // Outside the lock: a few stat calls.
        if (!store_.Stamp(name).matches(slot.stamp)) return nullptr;
        return slot.answer;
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
        warn(revoked_warning(store, name, *files));
        std::string serial = chain_serial(*files);
        EntryTexts texts{std::move(*files)};
        texts.serial = std::move(serial);
        return texts;
    };
}

EntryReader cached_entry_reader(const store::CertStore& store) {
    auto cache = std::make_shared<EntryJsonCache>(store);
    return [cache](const std::string& name) { return cache->get(name); };
}

}  // namespace certnook::http
