#pragma once
// The store in etcd, shared by the instances of a cluster. An entry is the keys
// <prefix>v1/entries/<name>/<file>, with the same bytes as the folder store's files; its three
// served files and issuances.txt are replaced in one txn, which also compares the entry's lock
// (<prefix>v1/locks/<name>, bound to this process's lease): an instance that lost its lock can
// never write. The ACME accounts are <prefix>v1/shared/<path>, each created once per cluster
// and replaced only over the revision this store read (a refused account's successor); the CA
// orders the instances placed, <prefix>v1/shared/.ca-limits/orders, one time per line.
//
// The API's clients are <prefix>v1/clients/<name> (one JSON record each) and their inventories
// <prefix>v1/client-inventory/<name>; the records are kept in memory too, followed by a watch of
// their own, so a change made on any instance is in force here within moments.
//
// Reads are served from a copy of the entries in memory, loaded at open and kept current by a
// watch on the entries' prefix (a save elsewhere shows here within moments), so the API goes
// on serving what it holds while etcd is unreachable.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "etcd/client.h"
#include "etcd/entry_lock.h"
#include "etcd/lease_keeper.h"
#include "etcd/prefix_follower.h"
#include "etcd/settings.h"
#include "store/cert_store.h"

namespace certnook::cluster {

class EtcdStore final : public store::CertStore {
  public:
    // Reads every entry once; fails when etcd cannot be read.
    static Result<std::unique_ptr<EtcdStore>> Open(etcd::EtcdSettings settings);
    ~EtcdStore() override;

    std::optional<std::string> Unreadable() const override;
    bool shared() const override { return true; }
    std::optional<std::string> WritesWait() const override;
    std::string location() const override;
    std::string entry_dir(const std::string& name) const override;
    Status Save(const std::string& name, const store::IssuedCert& cert) override;
    std::expected<store::EntryFiles, store::EntryFault> Read(
        const std::string& name, store::EntryStamp* stamp = nullptr) const override;
    store::EntryStamp Stamp(const std::string& name) const override;
    bool IsComplete(const config::Domain& domain) const override;
    store::CertInfoDetails Validity(const config::Domain& domain) const override;
    bool HasFile(const std::string& name, const char* file) const override;
    Status CheckWritable(const std::string& name) const override;
    Result<std::optional<std::string>> ReadRecord(const std::string& name,
                                                  const char* file) const override;
    Status WriteRecord(const std::string& name, const char* file,
                       const std::string& text) const override;
    Status RemoveRecord(const std::string& name, const char* file) const override;
    int64_t RecordRevision(const std::string& name, const char* file) const override;
    Result<std::optional<std::string>> ReadShared(const std::string& path) const override;
    Status WriteShared(const std::string& path, const std::string& text) const override;
    std::string shared_location(const std::string& path) const override;
    // In order_count.cpp.
    Result<std::vector<std::chrono::sys_seconds>> CountedOrders(
        std::chrono::sys_seconds since) const override;
    Status CountOrder(std::chrono::sys_seconds at, std::chrono::sys_seconds since) const override;
    Result<std::vector<std::string>> EntryNames() const override;
    Result<std::map<std::string, std::string>> EntryContent(const std::string& name) const override;
    Status Import(const std::string& name,
                  const std::map<std::string, std::string>& files) override;
    Result<std::vector<std::string>> SharedPaths() const override;
    // From the copy in memory.
    Result<std::map<std::string, std::string>> ClientTexts() const override;
    Status WriteClientText(const std::string& name, const std::string& text) const override;
    Status RemoveClientText(const std::string& name) const override;
    // Read from etcd each time (the command line and the API's first sighting only).
    Result<std::map<std::string, std::string>> InventoryTexts() const override;
    Status WriteInventoryText(const std::string& client, const std::string& text) const override;
    // Counts the changes to the copy of the records.
    uint64_t ClientsVersion() const override {
        return clients_version_.load(std::memory_order_acquire);
    }
    Result<store::ClaimOutcome> Claim(const std::string& name) override;
    // Also reads the entry again from etcd, so what the holder saved is seen here at once.
    void WaitReleased(const std::string& name, std::chrono::seconds timeout) override;

    // Whether the watch that keeps the copy current is up (for logs and tests).
    bool following() const;

  private:
    struct File {
        std::string text;
        int64_t mod_revision = 0;
    };
    struct Entry {
        std::map<std::string, File> files;
        int64_t as_of = 0;  // the store revision this copy was read or written at
    };
    class HeldClaim;
    // What a write puts and deletes, by file name.
    struct Change {
        std::map<std::string, std::string> puts;
        std::vector<std::string> deletes;
    };

    explicit EtcdStore(etcd::EtcdSettings settings);
    std::string entries_prefix() const;
    std::string entry_prefix(const std::string& name) const;
    // All entries, page by page, into a fresh copy.
    Status LoadAll();
    // One entry read again into the copy.
    Status Reload(const std::string& name);
    etcd::EtcdResult<Entry> FetchEntry(const std::string& name) const;
    // One txn under the entry's lock (the claim held, else one taken for the write), built
    // from the entry as it is in etcd now.
    Status Commit(const std::string& name,
                  const std::function<Change(const Entry& current)>& make_change);
    // Puts `entry` in the copy unless the copy is newer already.
    void Keep(const std::string& name, Entry entry) const;
    // The entry in the copy, or null; under copy_mutex_.
    const Entry* Find(const std::string& name) const;
    void OnChange(const std::string& key);
    std::string clients_prefix() const;
    std::string inventory_prefix() const;
    // Every client record into a fresh copy; one record read again.
    Status LoadClients();
    void OnClientChange(const std::string& key);
    // Puts a record (nullopt: its removal) in the copy unless the copy is newer already.
    void KeepClient(const std::string& name, std::optional<std::string> text,
                    int64_t revision) const;

    etcd::EtcdSettings settings_;
    std::unique_ptr<etcd::Client> client_;
    std::unique_ptr<etcd::LeaseKeeper> keeper_;
    std::unique_ptr<etcd::EntryLocks> locks_;
    std::unique_ptr<etcd::PrefixFollower> follower_;
    std::unique_ptr<etcd::PrefixFollower> clients_follower_;

    mutable std::shared_mutex copy_mutex_;
    mutable std::map<std::string, Entry> copy_;

    // The client records, by name; a removed one stays as a tombstone (no text) with the
    // revision it was removed at, so an older read cannot bring it back.
    struct ClientCopy {
        std::optional<std::string> text;
        int64_t revision = 0;
    };
    mutable std::mutex clients_mutex_;
    mutable std::map<std::string, ClientCopy> clients_;
    mutable std::atomic<uint64_t> clients_version_{0};

    mutable std::mutex shared_mutex_;
    // The mod revision of each shared file as last read or written here (0: there was none).
    mutable std::map<std::string, int64_t> shared_read_;

    std::mutex claims_mutex_;
    // The fence of each lock this process holds, by entry name.
    std::map<std::string, etcd::Compare> fences_;
};

}  // namespace certnook::cluster
