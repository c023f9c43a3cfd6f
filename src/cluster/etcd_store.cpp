/*
 * Stores certificate entries, client records, client inventories and shared files under one etcd
 * key prefix. Entries and clients are also held in memory: Open loads them, one follower for each
 * prefix passes on changes, and the revision decides whether a version read later may replace the
 * one held. Saves of an entry run through Commit, which needs the fence of an entry lock, either
 * from an earlier Claim or from a lock it takes itself. Writes reach etcd first and the memory
 * copy afterwards, so a failed write leaves the copy as it was.
 */
#include "cluster/etcd_store.h"

#include <algorithm>

#include "base/strings.h"
#include "etcd/codec.h"
#include "etcd/instance_id.h"
#include "log/log.h"
#include "store/issuance_record.h"
#include "store/revoked_record.h"
#include "store/store_path.h"
#include "x509/serial_number.h"

namespace certnook::cluster {
namespace {

constexpr int64_t kPage = 500;  // keys per read when loading every entry

Error store_error(const etcd::EtcdError& e) { return e.to_error(); }

}  // namespace

// A lock on an entry held by this process; its fence guards the entry's save meanwhile.
class EtcdStore::HeldClaim final : public store::EntryClaim {
  public:
    // Registers the fence under the entry's name, where Commit looks it up. A save made during the
    // claim thus uses this lock and does not ask for a second one.
    HeldClaim(EtcdStore& store, std::string name, etcd::EntryLock lock)
        : store_(store), name_(std::move(name)), lock_(std::move(lock)) {
        std::lock_guard guard(store_.claims_mutex_);
        store_.fences_.insert_or_assign(name_, lock_.fence());
    }
    // The fence goes before the lock does. In the other order a Commit could pick up the fence of
    // a lock already given up.
    ~HeldClaim() override {
        {
            std::lock_guard guard(store_.claims_mutex_);
            store_.fences_.erase(name_);
        }
        // Outside claims_mutex_, so claims and saves of other entries do not wait for the release.
        lock_.Release();
    }
    bool held() const override { return store_.locks_->held(lock_); }

  private:
    // A reference, so a claim must be destroyed before the store is.
    EtcdStore& store_;
    std::string name_;
    etcd::EntryLock lock_;
};

EtcdStore::EtcdStore(etcd::EtcdSettings settings) : settings_(std::move(settings)) {}

// The followers stop first, because their callbacks use this object's client and copies. Each
// pointer may be null: Open destroys a store it has built halfway when a step fails.
EtcdStore::~EtcdStore() {
    if (clients_follower_) clients_follower_->Stop();
    if (follower_) follower_->Stop();
    if (keeper_) (void)keeper_->Stop();
}

// The order of steps matters: the client serves every later step, the entries are loaded before
// their follower starts, and the clients before theirs. An early return drops the store, and the
// destructor stops what was already running.
Result<std::unique_ptr<EtcdStore>> EtcdStore::Open(etcd::EtcdSettings settings) {
    std::unique_ptr<EtcdStore> store(new EtcdStore(std::move(settings)));
    auto client = etcd::Client::Create(store->settings_);
    if (!client) return std::unexpected(client.error());
    store->client_ = std::move(*client);
    // An unreadable store fails here, before a lease or a follower exists.
    if (auto loaded = store->LoadAll(); !loaded)
        return fail("the store in etcd (" + store->location() +
                    ") cannot be read: " + loaded.error().message);
    auto keeper = etcd::LeaseKeeper::Create(store->settings_, [](int64_t lease) {
        log::linef("[WARNING] etcd lease %lld was lost: issuances under way here are abandoned "
                   "unsaved, and another instance takes their entries",
                   static_cast<long long>(lease));
    });
    if (!keeper) return std::unexpected(keeper.error());
    store->keeper_ = std::move(*keeper);
    // Built from the client and the keeper, so both must exist by now. The new instance id belongs
    // to this one opening of the store.
    store->locks_ = std::make_unique<etcd::EntryLocks>(*store->client_, *store->keeper_,
                                                       store->settings_.prefix,
                                                       etcd::new_instance_id());
    // The callbacks keep a plain pointer. It stays valid when the unique_ptr is handed to the
    // caller, since the object itself does not move.
    EtcdStore* self = store.get();
    auto follower = etcd::PrefixFollower::Start(
        store->settings_, store->entries_prefix(),
        {.on_change = [self](const std::string& key) { self->OnChange(key); },
         // A failed load keeps the follower out of step until one succeeds.
         .on_resync = [self] { return self->LoadAll(); }});
    if (!follower) return std::unexpected(follower.error());
    store->follower_ = std::move(*follower);
    if (auto loaded = store->LoadClients(); !loaded)
        return fail("the clients in etcd (" + store->location() +
                    ") cannot be read: " + loaded.error().message);
    auto clients = etcd::PrefixFollower::Start(
        store->settings_, store->clients_prefix(),
        {.on_change = [self](const std::string& key) { self->OnClientChange(key); },
         .on_resync = [self] { return self->LoadClients(); }});
    if (!clients) return std::unexpected(clients.error());
    store->clients_follower_ = std::move(*clients);
    return store;
}

std::string EtcdStore::clients_prefix() const { return settings_.prefix + "v1/clients/"; }

std::string EtcdStore::inventory_prefix() const {
    return settings_.prefix + "v1/client-inventory/";
}

namespace {

// Every key under `prefix`, page by page at one revision: by the rest of the key.
etcd::EtcdResult<std::pair<std::map<std::string, etcd::KeyValue>, int64_t>> read_prefix(
    etcd::Client& client, const std::string& prefix) {
    std::map<std::string, etcd::KeyValue> out;
    etcd::RangeRequest request;
    request.key = prefix;
    request.range_end = etcd::prefix_end(prefix);
    request.limit = kPage;
    int64_t revision = 0;
    for (;;) {
        auto range = client.Range(request);
        if (!range) return std::unexpected(range.error());
        if (revision == 0) revision = range->revision;
        request.revision = revision;
        for (auto& kv : range->kvs) {
            // Taken before kv is moved from in the next line.
            std::string rest = kv.key.substr(prefix.size());
            out[rest] = std::move(kv);
        }
        // The second test also guards the line below, which needs at least one key in out.
        if (!range->more || range->kvs.empty()) break;
        // A key followed by a zero byte is the smallest key after it, so the next page begins just
        // past the last one read, without repeating or skipping a key. The keys share the prefix,
        // so the map's last name belongs to the greatest key so far.
        request.key = out.rbegin()->second.key + std::string(1, '\0');
    }
    return std::pair{std::move(out), revision};
}

}  // namespace

Status EtcdStore::LoadClients() {
    auto read = read_prefix(*client_, clients_prefix());
    if (!read) return std::unexpected(store_error(read.error()));
    auto& [kvs, revision] = *read;
    {
        // Taken after the read from etcd, so readers of the copy do not wait for the network.
        std::lock_guard lock(clients_mutex_);
        std::map<std::string, ClientCopy> fresh;
        for (auto& [name, kv] : kvs) fresh[name] = ClientCopy{std::move(kv.value), kv.mod_revision};
        // A write of this process newer than the read stays, a removal too.
        for (auto& [name, copy] : clients_)
            if (copy.revision > revision) fresh[name] = copy;
        clients_ = std::move(fresh);
    }
    // Raised after the new map is in place, so whoever sees the new number finds the new texts. It
    // rises on each successful load, even when nothing differs.
    clients_version_.fetch_add(1, std::memory_order_acq_rel);
    return {};
}

// A text of nullopt records a removal. It stays in the map with its revision, so a late answer
// from before the removal cannot bring the client back.
void EtcdStore::KeepClient(const std::string& name, std::optional<std::string> text,
                           int64_t revision) const {
    {
        std::lock_guard lock(clients_mutex_);
        auto it = clients_.find(name);
        // With revision 12 held, a slow read that answers with 10 is dropped.
        if (it != clients_.end() && it->second.revision > revision) return;
        // A write of this process that comes back through the follower has the same revision and
        // text. Returning here keeps the version number from rising a second time for it.
        if (it != clients_.end() && it->second.revision == revision && it->second.text == text)
            return;
        clients_[name] = ClientCopy{std::move(text), revision};
    }
    clients_version_.fetch_add(1, std::memory_order_acq_rel);
}

void EtcdStore::OnClientChange(const std::string& key) {
    const std::string prefix = clients_prefix();
    if (!key.starts_with(prefix)) return;
    // The callback is given the key alone, so the present value is read from etcd.
    etcd::RangeRequest request;
    request.key = key;
    auto range = client_->Range(request);
    // A failed read is mended by the next change or the next resync.
    if (!range) return;
    const std::string name = key.substr(prefix.size());
    // A missing key has no revision of its own, so the revision of the read dates the removal.
    if (range->kvs.empty())
        KeepClient(name, std::nullopt, range->revision);
    else
        KeepClient(name, std::move(range->kvs.front().value), range->kvs.front().mod_revision);
}

Result<std::map<std::string, std::string>> EtcdStore::ClientTexts() const {
    std::map<std::string, std::string> texts;
    std::lock_guard lock(clients_mutex_);
    // Removed clients are still in the map without a text and are left out here.
    for (const auto& [name, copy] : clients_)
        if (copy.text) texts[name] = *copy.text;
    return texts;
}

Status EtcdStore::WriteClientText(const std::string& name, const std::string& text) const {
    if (!store::plain_file_name(name)) return fail("client name " + name + " is not a plain name");
    auto written = client_->Put(etcd::PutRequest{clients_prefix() + name, text, 0});
    if (!written) return std::unexpected(store_error(written.error()));
    // Puts the text into the copy at once, so ClientTexts shows it before the follower reports the
    // change.
    KeepClient(name, text, *written);
    return {};
}

Status EtcdStore::RemoveClientText(const std::string& name) const {
    if (!store::plain_file_name(name)) return fail("client name " + name + " is not a plain name");
    // Both deletes share one transaction without conditions: the client and its inventory go
    // together, or neither does.
    etcd::TxnRequest txn;
    txn.success.push_back(etcd::DeleteRequest{clients_prefix() + name, {}});
    txn.success.push_back(etcd::DeleteRequest{inventory_prefix() + name, {}});
    auto answer = client_->Txn(txn);
    if (!answer) return std::unexpected(store_error(answer.error()));
    KeepClient(name, std::nullopt, answer->revision);
    return {};
}

// Read from etcd at each call, as inventories have no copy in memory. This fails while etcd is
// away, unlike ClientTexts.
Result<std::map<std::string, std::string>> EtcdStore::InventoryTexts() const {
    auto read = read_prefix(*client_, inventory_prefix());
    if (!read) return std::unexpected(store_error(read.error()));
    std::map<std::string, std::string> texts;
    for (auto& [name, kv] : read->first) texts[name] = std::move(kv.value);
    return texts;
}

Status EtcdStore::WriteInventoryText(const std::string& client, const std::string& text) const {
    if (!store::plain_file_name(client))
        return fail("client name " + client + " is not a plain name");
    auto written = client_->Put(etcd::PutRequest{inventory_prefix() + client, text, 0});
    if (!written) return std::unexpected(store_error(written.error()));
    return {};
}

std::string EtcdStore::entries_prefix() const { return settings_.prefix + "v1/entries/"; }

std::string EtcdStore::entry_prefix(const std::string& name) const {
    return entries_prefix() + name + "/";
}

std::optional<std::string> EtcdStore::Unreadable() const {
    // Entries are served from the copy while etcd is away; the outage is logged by the watch.
    return std::nullopt;
}

// Goes by the health of the entries follower and sends no request of its own.
std::optional<std::string> EtcdStore::WritesWait() const {
    if (following()) return std::nullopt;
    return "the store in etcd (" + location() +
           ") cannot be reached; its entries are served from memory meanwhile";
}

std::string EtcdStore::location() const {
    return "etcd " + join(settings_.endpoints, ",") + " " + settings_.prefix;
}

std::string EtcdStore::entry_dir(const std::string& name) const {
    return entries_prefix() + name;
}

// Also false until Open has started the entries follower.
bool EtcdStore::following() const { return follower_ && follower_->healthy(); }

// An absent entry is not an error: it comes back without files but with as_of set, which is what
// lets Keep treat it as a removal. One request covers all the files, so they belong to one
// revision.
etcd::EtcdResult<EtcdStore::Entry> EtcdStore::FetchEntry(const std::string& name) const {
    etcd::RangeRequest request;
    request.key = entry_prefix(name);
    request.range_end = etcd::prefix_end(request.key);
    auto range = client_->Range(request);
    if (!range) return std::unexpected(range.error());
    Entry entry;
    entry.as_of = range->revision;
    for (auto& kv : range->kvs)
        entry.files[kv.key.substr(request.key.size())] = File{std::move(kv.value), kv.mod_revision};
    return entry;
}

// Merges one entry into the copy by age. Follower callbacks, saves and claims can arrive here in
// any order; an entry older than the one held is dropped, and one of equal age replaces it.
void EtcdStore::Keep(const std::string& name, Entry entry) const {
    std::unique_lock lock(copy_mutex_);
    auto it = copy_.find(name);
    if (it != copy_.end() && it->second.as_of > entry.as_of) return;
    // No files means the entry is gone from etcd, so readers get no entry instead of an empty one.
    if (entry.files.empty())
        copy_.erase(name);
    else
        copy_[name] = std::move(entry);
}

// The caller must hold copy_mutex_, shared or exclusive, and may use the pointer only while it
// does: a Keep or LoadAll may replace or erase the entry afterwards.
const EtcdStore::Entry* EtcdStore::Find(const std::string& name) const {
    auto it = copy_.find(name);
    return it == copy_.end() ? nullptr : &it->second;
}

// Builds a whole new map and swaps it in at the end, so a read that fails on a later page leaves
// the copy untouched.
Status EtcdStore::LoadAll() {
    const std::string prefix = entries_prefix();
    std::map<std::string, Entry> fresh;
    etcd::RangeRequest request;
    request.key = prefix;
    request.range_end = etcd::prefix_end(prefix);
    request.limit = kPage;
    int64_t revision = 0;
    for (;;) {
        auto range = client_->Range(request);
        if (!range) return std::unexpected(store_error(range.error()));
        // Later pages at the first page's revision: one consistent picture.
        if (revision == 0) revision = range->revision;
        request.revision = revision;
        for (auto& kv : range->kvs) {
            // A view into kv.key, split at the first slash: `web/x` is file `x` of entry `web`.
            // The move further down takes kv.value and leaves the key alone, so the view stays
            // valid.
            std::string_view rest = std::string_view(kv.key).substr(prefix.size());
            size_t slash = rest.find('/');
            // A key directly under the prefix, without a slash, is no file of an entry.
            if (slash == std::string_view::npos) continue;
            Entry& entry = fresh[std::string(rest.substr(0, slash))];
            // The revision of the whole read, not of the file. Keep and the merge below compare
            // entries by it, while each File keeps its own mod_revision for stamps.
            entry.as_of = revision;
            entry.files[std::string(rest.substr(slash + 1))] =
                File{std::move(kv.value), kv.mod_revision};
        }
        if (!range->more || range->kvs.empty()) break;
        request.key = range->kvs.back().key + std::string(1, '\0');
    }
    // Locked after the last page has arrived, so entries are served without a pause while etcd is
    // being read.
    std::unique_lock lock(copy_mutex_);
    // A save of this process newer than the read stays.
    for (auto& [name, entry] : copy_)
        if (entry.as_of > revision) fresh[name] = entry;
    copy_ = std::move(fresh);
    return {};
}

// Fetches the entry and lets Keep decide whether it is newer. On failure the copy keeps what it
// had.
Status EtcdStore::Reload(const std::string& name) {
    auto entry = FetchEntry(name);
    if (!entry) return std::unexpected(store_error(entry.error()));
    Keep(name, std::move(*entry));
    return {};
}

// Reads the whole entry again instead of the one key, so the files kept together come from one
// revision.
void EtcdStore::OnChange(const std::string& key) {
    const std::string prefix = entries_prefix();
    if (!key.starts_with(prefix)) return;
    std::string_view rest = std::string_view(key).substr(prefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return;
    // A failed read is mended by the next change or the next resync.
    (void)Reload(std::string(rest.substr(0, slash)));
}

Status EtcdStore::Save(const std::string& name, const store::IssuedCert& cert) {
    if (auto st = store::check_save_name(name); !st)
        return fail("Failed to save certificate: " + st.error().message);
    if (!store::readable_entry_name(name) || name.empty() || name == ".")
        return fail("Failed to save certificate: " + name + " is not one plain name");
    auto prepared = store::info_for_save(cert);
    if (!prepared) return std::unexpected(prepared.error());
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // The function runs inside Commit, once the lock's fence is in hand, and gets the entry as
    // just read from etcd. The issuance history and the replaced serial therefore come from the
    // certificate this save really replaces, not from a copy that may lag.
    return Commit(name, [&](const Entry& current) {
        auto old_text = [&](const char* file) -> std::optional<std::string> {
            auto it = current.files.find(file);
            if (it == current.files.end()) return std::nullopt;
            return it->second.text;
        };
        Change change;
        // The new issuance time is added to the old record's text, or to an empty one on a first
        // save. All four files go into one transaction, so a reader of etcd does not see a new
        // chain beside an old key.
        change.puts = {{store::kChainFile, cert.chain_pem},
                       {store::kKeyFile, cert.private_key_pem},
                       {store::kInfoFile, *prepared},
                       {store::kIssuanceRecordFile,
                        store::IssuancesWith(old_text(store::kIssuanceRecordFile).value_or(""),
                                             now)}};
        // Stays empty when there is no old chain or no serial can be read from it.
        std::string replaced_serial;
        if (auto chain = old_text(store::kChainFile))
            replaced_serial = x509::first_serial_hex(*chain).value_or("");
        auto revoked = old_text(store::kRevokedRecordFile);
        // Judged against the certificate being replaced. A record that is not to be kept is
        // deleted in the same transaction as the new chain is written.
        if (revoked && !store::RevokedRecordKept(revoked, replaced_serial))
            change.deletes.push_back(store::kRevokedRecordFile);
        return change;
    });
}

Status EtcdStore::Import(const std::string& name,
                         const std::map<std::string, std::string>& files) {
    if (auto st = store::check_import(name, files); !st) return st;
    // The current entry is not consulted and nothing is deleted: files of the entry that the
    // import does not name stay as they are.
    return Commit(name, [&](const Entry&) { return Change{files, {}}; });
}

// Shared path of Save and Import. It settles the fence, reads the entry, lets make_change derive
// puts and deletes from it, writes them in one conditional transaction and then updates the copy.
// make_change runs after the read and before the write, so it must not save the same entry itself:
// the writer lock is already held.
Status EtcdStore::Commit(const std::string& name,
                         const std::function<Change(const Entry& current)>& make_change) {
    // Orders saves of the same entry within this process; the fence orders them between processes.
    std::unique_lock<std::shared_mutex> writer(entry_lock(entry_dir(name)));
    SaveCounter counted{saves_};

    // The write needs the entry's lock: the one the issuance holds, else one of its own.
    std::optional<etcd::Compare> fence;
    {
        // The fence is copied out, so claims_mutex_ is free again during the etcd calls below.
        std::lock_guard guard(claims_mutex_);
        if (auto it = fences_.find(name); it != fences_.end()) fence = it->second;
    }
    // Declared outside the branch so that a lock taken here lasts until the function returns, by
    // whichever path, and is then released by the claim's destructor.
    std::unique_ptr<store::EntryClaim> own;
    if (!fence) {
        auto outcome = locks_->Acquire(name);
        if (!outcome) return fail("Failed to save certificate: " + outcome.error().message);
        // A lock held elsewhere fails the save at once; there is no waiting here.
        if (auto* held = std::get_if<etcd::HeldBy>(&*outcome))
            return fail("Failed to save certificate: entry " + name + " is being issued by " +
                        held->holder);
        auto& lock = std::get<etcd::EntryLock>(*outcome);
        // Copied before the lock is moved into the claim on the next line.
        fence = lock.fence();
        own = std::make_unique<HeldClaim>(*this, name, std::move(lock));  // released at the end
    }

    // Read from etcd and not from the copy, which may trail behind. The chain's revision in the
    // condition below has to be the current one.
    auto current = FetchEntry(name);
    if (!current) return fail("Failed to save certificate: " + current.error().message);
    const Change change = make_change(*current);
    const std::string prefix = entry_prefix(name);
    const std::string chain_key = prefix + store::kChainFile;
    // Zero stands for an entry that has no chain yet.
    int64_t chain_mod = 0;
    if (auto it = current->files.find(store::kChainFile); it != current->files.end())
        chain_mod = it->second.mod_revision;

    // With the chain last written at revision 40, an applied save moves it to, say, 41; the same
    // transaction sent again still expects 40 and fails. For a new entry the condition is a create
    // revision of 0, meaning the key does not exist, and the first write ends that too.
    etcd::TxnRequest txn;
    txn.compare.push_back(*fence);
    // Guarded by the chain's revision too: a repeat of an applied txn cannot apply again.
    txn.compare.push_back(chain_mod ? etcd::Compare::ModRevision(chain_key, chain_mod)
                                    : etcd::Compare::CreateRevision(chain_key, 0));
    for (const auto& [file, text] : change.puts)
        txn.success.push_back(etcd::PutRequest{prefix + file, text, 0});
    for (const std::string& file : change.deletes)
        txn.success.push_back(etcd::DeleteRequest{prefix + file, {}});

    auto answer = client_->GuardedTxn(txn);
    if (!answer) return fail("Failed to save certificate: " + answer.error().message);
    if (!answer->succeeded) {
        // A repeat after a lost answer: the first try may be the one that wrote.
        if (answer->repeated) {
            // Whether the earlier try went through is judged by content: when each file to be put
            // is there with the same text, the save counts as done and the entry just read goes
            // into the copy.
            if (auto there = FetchEntry(name)) {
                bool same = true;
                for (const auto& [file, text] : change.puts) {
                    auto it = there->files.find(file);
                    same = same && it != there->files.end() && it->second.text == text;
                }
                if (same) {
                    Keep(name, std::move(*there));
                    return {};
                }
            }
        }
        // Reached when a condition failed and no earlier try of this save is found in etcd.
        return fail("Failed to save certificate: the entry's lock in etcd was lost or its "
                    "certificate changed meanwhile; nothing was written");
    }
    // The copy shows the write at once.
    Entry written = std::move(*current);
    // Applies the same change to the entry read before the write. Untouched files keep their old
    // revisions, and those written get the transaction's, so stamps built on them match what a
    // fresh read would give.
    for (const std::string& file : change.deletes) written.files.erase(file);
    for (const auto& [file, text] : change.puts)
        written.files[file] = File{text, answer->revision};
    written.as_of = answer->revision;
    // Goes through Keep, so a newer version that the follower has already brought in stays.
    Keep(name, std::move(written));
    return {};
}

// Asks etcd and not the copy, so it fails while etcd is away. An unknown entry gives an empty map,
// not an error.
Result<std::map<std::string, std::string>> EtcdStore::EntryContent(
    const std::string& name) const {
    auto entry = FetchEntry(name);
    if (!entry) return std::unexpected(store_error(entry.error()));
    std::map<std::string, std::string> files;
    for (auto& [file, f] : entry->files) files[file] = std::move(f.text);
    return files;
}

Result<std::vector<std::string>> EtcdStore::SharedPaths() const {
    etcd::RangeRequest request;
    // The empty path yields the bare directory prefix. Cutting it off each key leaves paths in the
    // form that ReadShared and WriteShared take.
    request.key = shared_location("");
    request.range_end = etcd::prefix_end(request.key);
    // The texts are not needed here, so etcd is asked to leave them out.
    request.keys_only = true;
    auto range = client_->Range(request);
    if (!range) return std::unexpected(store_error(range.error()));
    std::vector<std::string> paths;
    for (const auto& kv : range->kvs) paths.push_back(kv.key.substr(request.key.size()));
    return paths;
}

std::expected<store::EntryFiles, store::EntryFault> EtcdStore::Read(
    const std::string& name, store::EntryStamp* stamp) const {
    using store::EntryFault;
    if (!store::readable_entry_name(name) || name.empty() || name == ".")
        return std::unexpected(EntryFault::kNoEntry);
    // Held for the whole read, so the three texts belong to the same version of the entry. They
    // are copied into the result, which remains usable after the lock is gone.
    std::shared_lock lock(copy_mutex_);
    const Entry* entry = Find(name);
    if (!entry) return std::unexpected(EntryFault::kNoEntry);
    // The pointer leads into the copy and is good only under the lock above.
    auto text = [&](const char* file) -> const File* {
        auto it = entry->files.find(file);
        return it == entry->files.end() ? nullptr : &it->second;
    };
    // The files are tried in the order chain, key, info, and the fault names the first one
    // missing.
    const File* chain = text(store::kChainFile);
    if (!chain) return std::unexpected(EntryFault::kChain);
    const File* key = text(store::kKeyFile);
    if (!key) return std::unexpected(EntryFault::kKey);
    const File* info = text(store::kInfoFile);
    if (!info) return std::unexpected(EntryFault::kInfo);
    // The newest of the three revisions stands for the entry: 12, 12 and 15 give 15. Record files
    // do not count, so writing one leaves the stamp unchanged.
    if (stamp)
        stamp->id = std::max({chain->mod_revision, key->mod_revision, info->mod_revision});
    return store::EntryFiles{chain->text, key->text, info->text};
}

store::EntryStamp EtcdStore::Stamp(const std::string& name) const {
    // Asked at every cert request: no copy of the texts.
    std::shared_lock lock(copy_mutex_);
    const Entry* entry = Find(name);
    if (!entry) return {};
    int64_t revision = 0;
    // One missing file gives the empty stamp, as a missing entry does. The files used here must
    // stay the same as in Read, or the two would stamp an unchanged entry differently.
    for (const char* file : store::kEntryFiles) {
        auto it = entry->files.find(file);
        if (it == entry->files.end()) return {};
        revision = std::max(revision, it->second.mod_revision);
    }
    return store::EntryStamp{revision};
}

// Looks at presence in the copy and not at contents, and logs the first thing missing as the
// reason for applying.
bool EtcdStore::IsComplete(const config::Domain& domain) const {
    std::shared_lock lock(copy_mutex_);
    const Entry* entry = Find(domain.Name);
    if (!entry) {
        log::linef("Applying for a certificate, Domain: %s certificate directory does not exist!",
                   domain.Name.c_str());
        return false;
    }
    for (const char* file : store::kEntryFiles) {
        if (!entry->files.contains(file)) {
            log::linef("Applying for a certificate, Domain: %s %s does not exist!",
                       domain.Name.c_str(), file);
            return false;
        }
    }
    return true;
}

store::CertInfoDetails EtcdStore::Validity(const config::Domain& domain) const {
    // A missing entry and a missing info file look the same here: both reach the parser as
    // nullopt, and it settles what validity to report.
    auto text = ReadRecord(domain.Name, store::kInfoFile);
    return store::ParseCertInfoText(text ? *text : std::nullopt, domain).Info;
}

bool EtcdStore::HasFile(const std::string& name, const char* file) const {
    std::shared_lock lock(copy_mutex_);
    const Entry* entry = Find(name);
    return entry && entry->files.contains(file);
}

Status EtcdStore::CheckWritable(const std::string&) const {
    // etcd itself is asked when the entry's lock is taken, before anything is ordered.
    return {};
}

// Answers from the copy. A missing entry and a missing file are both a success with nullopt, so
// callers test the inner optional to learn whether there is a record.
Result<std::optional<std::string>> EtcdStore::ReadRecord(const std::string& name,
                                                         const char* file) const {
    std::shared_lock lock(copy_mutex_);
    const Entry* entry = Find(name);
    if (!entry) return std::optional<std::string>{};
    auto it = entry->files.find(file);
    if (it == entry->files.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second.text};
}

// Success does not prove that something was written: without a chain, in the copy or in etcd, the
// record is silently left out.
Status EtcdStore::WriteRecord(const std::string& name, const char* file,
                              const std::string& text) const {
    if (auto st = store::check_save_name(name); !st) return st;
    if (!HasFile(name, store::kChainFile)) return {};  // no entry yet: nothing is written
    const std::string key = entry_prefix(name) + file;
    // Only beside a chain that is there, so a record never makes an entry of its own.
    etcd::TxnRequest txn;
    // A create revision above 0 means that the key exists. The copy was asked above already, but
    // the entry may have been removed in etcd since, and this test is made together with the
    // write.
    txn.compare.push_back({entry_prefix(name) + store::kChainFile, etcd::Compare::Target::kCreate,
                           etcd::Compare::Result::kGreater, 0, {}});
    txn.success.push_back(etcd::PutRequest{key, text, 0});
    auto answer = client_->Txn(txn);
    if (!answer) return std::unexpected(store_error(answer.error()));
    if (!answer->succeeded) return {};
    std::unique_lock lock(copy_mutex_);
    // The entry may have left the copy during the write. It is not created again here, since it
    // would then hold the record alone.
    if (auto it = copy_.find(name); it != copy_.end()) {
        it->second.files[file] = File{text, answer->revision};
        // Takes the greater value because a reload may have brought in a newer revision meanwhile,
        // and as_of must not go back.
        it->second.as_of = std::max(it->second.as_of, answer->revision);
    }
    return {};
}

// Zero means no such file in the copy; etcd gives existing keys revisions above zero, so the two
// cannot be confused.
int64_t EtcdStore::RecordRevision(const std::string& name, const char* file) const {
    std::shared_lock lock(copy_mutex_);
    const Entry* entry = Find(name);
    if (!entry) return 0;
    auto it = entry->files.find(file);
    return it == entry->files.end() ? 0 : it->second.mod_revision;
}

// etcd first, the copy after: if the delete fails, the copy goes on showing the record that is
// still there.
Status EtcdStore::RemoveRecord(const std::string& name, const char* file) const {
    auto deleted = client_->Delete(etcd::DeleteRequest{entry_prefix(name) + file, {}});
    if (!deleted) return std::unexpected(store_error(deleted.error()));
    std::unique_lock lock(copy_mutex_);
    if (auto it = copy_.find(name); it != copy_.end()) it->second.files.erase(file);
    return {};
}

std::string EtcdStore::shared_location(const std::string& path) const {
    return settings_.prefix + "v1/shared/" + path;
}

// Besides returning the text, this remembers which revision was seen, with 0 for an absent file.
// WriteShared makes its write depend on that number, so reading before writing is what permits a
// replacement.
Result<std::optional<std::string>> EtcdStore::ReadShared(const std::string& path) const {
    auto kv = client_->Get(shared_location(path));
    if (!kv) return std::unexpected(store_error(kv.error()));
    {
        std::lock_guard guard(shared_mutex_);
        shared_read_[path] = *kv ? (*kv)->mod_revision : 0;
    }
    if (!*kv) return std::optional<std::string>{};
    return std::optional<std::string>{std::move((*kv)->value)};
}

Status EtcdStore::WriteShared(const std::string& path, const std::string& text) const {
    // Created once per cluster; a file this store read is replaced only while it is still the
    // one read (an account the CA refused), so of the instances that replace it at once one
    // wins and the others use the one kept first.
    const std::string key = shared_location(path);
    // Stays 0 both when the path was not read and when it was read as absent. The write can then
    // create the file but not replace one.
    int64_t read_at = 0;
    {
        std::lock_guard guard(shared_mutex_);
        if (auto it = shared_read_.find(path); it != shared_read_.end()) read_at = it->second;
    }
    etcd::TxnRequest txn;
    // If the file was read at revision 30 and another instance replaced it at 35, the comparison
    // with 30 fails and the other text stays.
    txn.compare.push_back(read_at ? etcd::Compare::ModRevision(key, read_at)
                                  : etcd::Compare::CreateRevision(key, 0));
    txn.success.push_back(etcd::PutRequest{key, text, 0});
    auto answer = client_->GuardedTxn(txn);
    if (!answer) return std::unexpected(store_error(answer.error()));
    if (answer->succeeded) {
        std::lock_guard guard(shared_mutex_);
        // Remembered as if read, so this process can replace its own text later without another
        // ReadShared.
        shared_read_[path] = answer->revision;
        return {};
    }
    // Tells a repeat of this very write from a lost race by comparing the texts. The call also
    // records the revision of the text now kept, so a later write is compared with that one.
    auto kept = ReadShared(path);
    if (kept && *kept && **kept == text) return {};  // this one, written by a repeated try
    return fail(key + " is kept already (written by another instance first)");
}

// Lists entries of the copy that have a chain, in name order. One that holds other files alone is
// left out.
Result<std::vector<std::string>> EtcdStore::EntryNames() const {
    std::vector<std::string> names;
    std::shared_lock lock(copy_mutex_);
    for (const auto& [name, entry] : copy_)
        if (entry.files.contains(store::kChainFile)) names.push_back(name);
    return names;
}

namespace {
// A claim asked for again in the process that holds it (a renewal that joins the refresh
// issuing the same entry): the holder's claim releases it.
struct NestedClaim final : store::EntryClaim {
    // Does not look at the lock. A lock lost meanwhile shows in held() of the outer claim.
    bool held() const override { return true; }
};
}  // namespace

// Ends in one of three ways: a claim, a null claim with the holder's name and the create revision
// of its lock, or an error when etcd could not be asked or the entry not read again.
Result<store::ClaimOutcome> EtcdStore::Claim(const std::string& name) {
    {
        // Let go before Acquire, which asks etcd and must not hold up claims and saves of other
        // entries.
        std::lock_guard guard(claims_mutex_);
        if (fences_.contains(name))
            return store::ClaimOutcome{std::make_unique<NestedClaim>(), "", 0};
    }
    auto outcome = locks_->Acquire(name);
    if (!outcome) return std::unexpected(store_error(outcome.error()));
    if (auto* held = std::get_if<etcd::HeldBy>(&*outcome))
        return store::ClaimOutcome{nullptr, held->holder, held->create_revision};
    // Made before the reload, so the early return below releases the lock through the claim's
    // destructor.
    auto claim =
        std::make_unique<HeldClaim>(*this, name, std::move(std::get<etcd::EntryLock>(*outcome)));
    // What the lock's last holder saved is here before the claim is used, not only once the
    // watch shows it: the caller judges the entry on it. Unread, the claim is given back.
    if (auto reloaded = Reload(name); !reloaded)
        return fail("entry " + name + " cannot be read again once claimed: " +
                    reloaded.error().message);
    return store::ClaimOutcome{std::move(claim), "", 0};
}

// Reports nothing back: the wait may have ended by release, by timeout or by an error, and the
// entry is reloaded in each case. A caller that wants the entry has to call Claim again to learn
// whether it is free.
void EtcdStore::WaitReleased(const std::string& name, std::chrono::seconds timeout) {
    (void)locks_->WaitReleased(name, timeout);
    (void)Reload(name);
}

}  // namespace certnook::cluster
