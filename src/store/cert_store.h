#pragma once
// The certificate store: each entry's three served files (fullchain.pem, privkey.pem,
// info.json) and the records kept beside them. One object per process, shared by issuance, the
// renewal loop and the HTTP routes. Two kinds stand behind this one interface: a folder per
// entry on disk (FolderStore, the default) and keys in etcd shared by several instances.
// Nothing above the store knows which.
//
// Each entry has a reader/writer lock in this process: a save holds it exclusively from the
// first file written to the last, readers hold it shared while they look at the files, so
// nobody here sees a mix of old and new files. Each kind keeps the same promise across
// processes in its own way.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "config/app_config.h"
#include "platform/fs.h"
#include "store/cert_info.h"
#include "store/entry_files.h"
#include "store/issued_cert.h"

namespace certnook::store {

// The identity of an entry's content, for a reader that keeps it: two equal stamps mean the
// entry was not replaced in between. The folder store stamps the three files' identities, etcd
// the revision the entry was written at. An empty stamp (a commit half-way, a file missing)
// equals nothing.
struct EntryStamp {
    std::variant<std::monostate, std::array<platform::FileIdentity, 3>, int64_t> id;
    bool matches(const EntryStamp& other) const {
        return id.index() != 0 && id == other.id;
    }
};

// The right to issue an entry, for as long as it is held: across a cluster only one instance
// holds it per entry, and a save of the entry while it is held is fenced by it. The folder
// store grants it at once (one process issues an entry at a time through its own registry).
class EntryClaim {
  public:
    virtual ~EntryClaim() = default;
    // False once the claim is lost (its lease ran out): a save would be refused.
    virtual bool held() const = 0;
};

// What asking for a claim gave: the claim, or the instance that holds it now.
struct ClaimOutcome {
    std::unique_ptr<EntryClaim> claim;  // null when `holder` has it
    std::string holder;
    // When `holder` took it, as a revision of the store (0 where the store counts none): a
    // record written at a later revision is the holder's.
    int64_t held_since = 0;
};

// The folder of the shared files that hold the ACME accounts.
inline constexpr const char* kSharedAccountFolder = ".acme-accounts";

class CertStore {
  public:
    CertStore() = default;
    virtual ~CertStore() = default;
    CertStore(const CertStore&) = delete;
    CertStore& operator=(const CertStore&) = delete;

    // Whether other instances share the store (each then honours what the others keep in it,
    // such as a rate-limit hold).
    virtual bool shared() const { return false; }

    // Why the store takes no writes now, in one line, or nullopt: etcd unreachable (entries are
    // still served from memory). The folder store always takes them (a write fails on its own).
    virtual std::optional<std::string> WritesWait() const { return std::nullopt; }

    // Where the store is, for log lines and the health page: CertDir, or etcd's prefix.
    virtual std::string location() const = 0;

    // Why the store cannot be read now, in one line ("the store X cannot be read: ..."), for
    // the health page; nullopt while it can (a folder store not made yet can: it holds
    // nothing yet).
    virtual std::optional<std::string> Unreadable() const = 0;

    // Where an entry is, for log lines and hooks: the folder store's CertDir joined lexically
    // with the name (an empty name gives CertDir itself, "." when both are empty).
    virtual std::string entry_dir(const std::string& name) const = 0;

    // Writes an issued certificate's three files. The chain's first PEM block is parsed and
    // info.json built before anything is touched, and all three files replace their
    // predecessors together, so a failure leaves the entry as it was. Errors:
    // "Failed to decode PEM block", "Failed to parse certificate: %v",
    // "Failed to save certificate: %v", "Failed to save private key: %v",
    // "Failed to save certificate info: %v", or the system's text when the directory cannot be
    // created (after the "[INFO] 创建目录 %s 失败" line). Then adds the time to the entry's
    // issuance record (issuance_record.h).
    virtual Status Save(const std::string& name, const IssuedCert& cert) = 0;

    // The three files of an entry, for the cert route: or the first that could not be read,
    // or kNoEntry for a name that is not one path element (readable_entry_name) or no such
    // entry. With `stamp`, also the entry's stamp as read.
    virtual std::expected<EntryFiles, EntryFault> Read(const std::string& name,
                                                       EntryStamp* stamp = nullptr) const = 0;

    // The entry's stamp now, cheaply and without locks.
    virtual EntryStamp Stamp(const std::string& name) const = 0;

    // The renewal loop's checks, each under the entry's reader lock so a save in progress is
    // never seen half-way. IsComplete: ValidExist (logs the first missing item). Validity:
    // ParseCertInfo's NotBefore and NotAfter (the zero time when unknown, logged).
    virtual bool IsComplete(const config::Domain& domain) const = 0;
    virtual CertInfoDetails Validity(const config::Domain& domain) const = 0;

    // Whether the entry has `file` (one of its three or a record): false only when the store
    // says nothing is there (the later read decides on anything else).
    virtual bool HasFile(const std::string& name, const char* file) const = 0;

    // Before anything is ordered for `name`: whether a save could write it (the error says
    // why not).
    virtual Status CheckWritable(const std::string& name) const = 0;

    // One file of an entry by its name: one of its three, or one of the records kept beside
    // them (issuances.txt, renewal.json, ...), which are never served. The text, or nullopt
    // when there is none. No reader lock is taken.
    virtual Result<std::optional<std::string>> ReadRecord(const std::string& name,
                                                          const char* file) const = 0;
    // Replaces one record whole, at once; into an entry that exists only, else nothing is
    // written (a failed first issuance leaves the store as it was).
    virtual Status WriteRecord(const std::string& name, const char* file,
                               const std::string& text) const = 0;
    virtual Status RemoveRecord(const std::string& name, const char* file) const = 0;
    // The store revision a record was last written at (see ClaimOutcome::held_since); 0 where
    // the store counts none or there is no such record.
    virtual int64_t RecordRevision(const std::string& /*name*/, const char* /*file*/) const {
        return 0;
    }

    // Files of the store that belong to no entry (the ACME accounts), by a relative path such
    // as ".acme-accounts/<digest>.json"; secrets, so owner-only where the kind has owners.
    virtual Result<std::optional<std::string>> ReadShared(const std::string& path) const = 0;
    virtual Status WriteShared(const std::string& path, const std::string& text) const = 0;
    // Where a shared file is, for log lines.
    virtual std::string shared_location(const std::string& path) const = 0;

    // The CA account's orders counted by every instance that shares the store (kept beside the
    // ACME accounts): those at or after `since`. A store of one process keeps none, as its
    // process's model of the CA's limits counts them all: empty.
    virtual Result<std::vector<std::chrono::sys_seconds>> CountedOrders(
        std::chrono::sys_seconds /*since*/) const {
        return std::vector<std::chrono::sys_seconds>{};
    }
    // Counts one order placed at `at`, as one step against the other instances' counting; those
    // before `since` may be forgotten.
    virtual Status CountOrder(std::chrono::sys_seconds /*at*/,
                              std::chrono::sys_seconds /*since*/) const {
        return {};
    }

    // The names of the entries the store holds, sorted (for copying a store).
    virtual Result<std::vector<std::string>> EntryNames() const = 0;
    // Every file of an entry by name (its three and its records), for copying it whole.
    virtual Result<std::map<std::string, std::string>> EntryContent(const std::string& name) const = 0;
    // Writes an entry's files as they are, as one step like a save (the three served files
    // together, then its records); the files it had and `files` lacks are left as they were.
    virtual Status Import(const std::string& name,
                          const std::map<std::string, std::string>& files) = 0;
    // The paths of the shared files (the ACME accounts), sorted.
    virtual Result<std::vector<std::string>> SharedPaths() const = 0;

    // The API's clients (clients/client_record.h): one JSON text per client name, and each
    // client's inventory (clients/inventory.h), also by client name. Folder store:
    // CertDir/.clients/NAME.json and CertDir/.clients/inventory/NAME.json, written atomically;
    // etcd: <prefix>v1/clients/NAME and <prefix>v1/client-inventory/NAME. Removing a client
    // removes its inventory too.
    // (The defaults keep no clients; both kinds override them.)
    virtual Result<std::map<std::string, std::string>> ClientTexts() const {
        return std::map<std::string, std::string>{};
    }
    virtual Status WriteClientText(const std::string& /*name*/, const std::string& /*text*/) const {
        return fail("this store keeps no clients");
    }
    virtual Status RemoveClientText(const std::string& /*name*/) const {
        return fail("this store keeps no clients");
    }
    virtual Result<std::map<std::string, std::string>> InventoryTexts() const {
        return std::map<std::string, std::string>{};
    }
    virtual Status WriteInventoryText(const std::string& /*client*/,
                                      const std::string& /*text*/) const {
        return fail("this store keeps no clients");
    }
    // A value that changes whenever a client record may have changed (here or, for a shared
    // store, on another instance): equal values mean ClientTexts() would read the same. Cheap
    // enough to ask on every request.
    virtual uint64_t ClientsVersion() const { return 0; }

    // Asks for the right to issue `name` (see EntryClaim); an error when the store cannot
    // tell (etcd unreachable). WaitReleased blocks until nobody holds it or `timeout` passes.
    virtual Result<ClaimOutcome> Claim(const std::string& name) = 0;
    virtual void WaitReleased(const std::string& name, std::chrono::seconds timeout) = 0;

    // Counts the saves this object has finished (or given up) so far; read before a Read, an
    // unchanged count afterwards means no save of this process came in between.
    std::uint64_t saves() const { return saves_.load(std::memory_order_acquire); }

    // Holds off saves of the entry while the caller examines its files (renewal check).
    // Release it before saving the same entry: a save waits for every reader.
    std::shared_lock<std::shared_mutex> lock_for_read(const std::string& name) const;

  protected:
    std::shared_mutex& entry_lock(const std::string& key) const;

    // Bumps the save count when a save leaves, however it leaves.
    struct SaveCounter {
        std::atomic<std::uint64_t>& count;
        ~SaveCounter() { count.fetch_add(1, std::memory_order_release); }
    };
    std::atomic<std::uint64_t> saves_{0};

  private:
    mutable std::mutex locks_mutex_;
    // Keyed by entry location; grows only with entries that exist or are being saved.
    mutable std::map<std::string, std::unique_ptr<std::shared_mutex>> locks_;
};

}  // namespace certnook::store
