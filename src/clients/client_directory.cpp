#include "clients/client_directory.h"

#include "base/strings.h"
#include "log/log.h"

namespace certnook::clients {
namespace {

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::shared_ptr<const ClientSet> nobody() {
    static const auto empty = std::make_shared<const ClientSet>();
    return empty;
}

}  // namespace

Result<ClientSet> load_clients(const store::CertStore& store, std::string* bad) {
    auto texts = store.ClientTexts();
    if (!texts) return std::unexpected(texts.error());
    ClientSet set;
    std::vector<std::string> refused;
    for (const auto& [name, text] : *texts) {
        auto record = parse_client_record(text);
        if (!record) {
            refused.push_back(name + " (" + record.error().message + ")");
            continue;
        }
        // A record copied under another name would let one key act as two clients.
        if (record->name != name) {
            refused.push_back(name + " (the record names " + record->name + ")");
            continue;
        }
        set.by_name[name] = std::make_shared<const ClientRecord>(std::move(*record));
    }
    if (bad) *bad = join(refused, "; ");
    return set;
}

Status save_client(const store::CertStore& store, const ClientRecord& record) {
    if (!valid_client_name(record.name)) return fail("bad client name " + record.name);
    return store.WriteClientText(record.name, client_record_json(record));
}

Status remove_client(const store::CertStore& store, const std::string& name) {
    if (!valid_client_name(name)) return fail("bad client name " + name);
    return store.RemoveClientText(name);
}

ClientDirectory::ClientDirectory(const store::CertStore& store)
    : store_(store), set_(std::shared_ptr<const ClientSet>()) {}

std::shared_ptr<const ClientSet> ClientDirectory::current() {
    const uint64_t version = store_.ClientsVersion();
    auto held = set_.load();
    if (held && version == version_.load(std::memory_order_acquire)) return held;
    // After a failed read the store is asked again at most once a second.
    const int64_t now = steady_ms();
    const int64_t failed_at = checked_ms_.load(std::memory_order_acquire);
    if (failed_at != 0 && now - failed_at < 1000) return held ? held : nobody();

    std::lock_guard lock(load_mutex_);
    // Read by another request while this one waited.
    if (auto fresh = set_.load(); fresh && fresh != held &&
                                  version == version_.load(std::memory_order_acquire))
        return fresh;
    std::string bad;
    auto loaded = load_clients(store_, &bad);
    if (!loaded) {
        // Logged once per outage: the first failure after a success.
        if (checked_ms_.exchange(now == 0 ? 1 : now) == 0)
            log::linef("[WARNING] the API's clients in %s cannot be read: %s; the clients read "
                       "last stay in force",
                       store_.location().c_str(), loaded.error().message.c_str());
        // Nothing read yet: nobody is a client until a read succeeds.
        return held ? held : nobody();
    }
    if (checked_ms_.exchange(0) != 0)
        log::linef("the API's clients in %s can be read again", store_.location().c_str());
    if (!bad.empty() && bad != bad_said_)
        log::linef("[WARNING] client records left out (they cannot be read): %s", bad.c_str());
    bad_said_ = bad;
    auto next = std::make_shared<const ClientSet>(std::move(*loaded));
    set_.store(next);
    version_.store(version, std::memory_order_release);
    return next;
}

}  // namespace certnook::clients
