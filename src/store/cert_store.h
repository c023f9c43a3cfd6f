#pragma once
// The certificate store: <CertDir>/<Name>/{fullchain.pem, privkey.pem, info.json}.
// One object per process, shared by issuance, the renewal loop and the HTTP routes. Each entry
// has a reader/writer lock: a save holds it exclusively from the first file written to the
// last, readers hold it shared while they look at the files, so nobody in this process sees a
// mix of old and new files. Across processes the same holds through a lock file in the entry
// folder and a commit mark (store/entry_commit.h), also when a saver dies half-way.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/result.h"
#include "config/app_config.h"
#include "platform/fs.h"
#include "store/cert_info.h"
#include "store/entry_files.h"
#include "store/issued_cert.h"

namespace certnook::store {

// The identities of an entry's three files, for a reader that keeps their contents: two equal
// stamps mean none of the files was replaced or rewritten in between. A stamp taken while a
// commit is marked, or with a file missing, is empty and equals nothing.
struct EntryStamp {
    std::optional<std::array<platform::FileIdentity, 3>> files;
    bool matches(const EntryStamp& other) const { return files && files == other.files; }
};

class CertStore {
  public:
    explicit CertStore(std::string cert_dir);
    CertStore(const CertStore&) = delete;
    CertStore& operator=(const CertStore&) = delete;

    const std::string& cert_dir() const { return cert_dir_; }

    // CertDir joined lexically with the name; an empty name gives CertDir itself ("." when
    // both are empty).
    std::string entry_dir(const std::string& name) const;

    // Writes an issued certificate's three files. The chain's first PEM block is parsed and
    // info.json built before anything is touched, and all three files are written in full
    // before any replaces its predecessor, so a failure leaves the entry as it was; staging
    // files left by a saver that died are finished or removed first. Errors:
    // "Failed to decode PEM block", "Failed to parse certificate: %v",
    // "Failed to save certificate: %v", "Failed to save private key: %v",
    // "Failed to save certificate info: %v", or the system's text when the directory cannot be
    // created (after the "[INFO] 创建目录 %s 失败" line). Then adds the time to the entry's
    // issuance record (issuance_record.h).
    Status Save(const std::string& name, const IssuedCert& cert);

    // The three files of an entry, for the cert route: or the first that could not be read,
    // or kNoEntry for a name that is not one path element (readable_entry_name) or no such
    // directory.
    // With `stamp`, also the files' identities as read (under the same locks).
    std::expected<EntryFiles, EntryFault> Read(const std::string& name,
                                               EntryStamp* stamp = nullptr) const;

    // The entry's stamp now, without locks: a few stat calls. A save in another process renames
    // new files over the old ones, so it changes the stamp from its first rename on.
    EntryStamp Stamp(const std::string& name) const;

    // Counts the saves this object has finished (or given up) so far; read before a Read, an
    // unchanged count afterwards means no save of this process came in between.
    std::uint64_t saves() const { return saves_.load(std::memory_order_acquire); }

    // The renewal loop's checks, each under the entry's reader lock so a save in progress is
    // never seen half-way. IsComplete: ValidExist (logs the first missing item). Validity:
    // ParseCertInfo's NotBefore and NotAfter (the zero time when unknown, logged).
    bool IsComplete(const config::Domain& domain) const;
    CertInfoDetails Validity(const config::Domain& domain) const;

    // Holds off saves of the entry while the caller examines its files (renewal check).
    // Release it before saving the same entry: a save waits for every reader.
    std::shared_lock<std::shared_mutex> lock_for_read(const std::string& name) const;

  private:
    std::shared_mutex& entry_lock(const std::string& dir) const;

    std::string cert_dir_;
    std::atomic<std::uint64_t> saves_{0};
    mutable std::mutex locks_mutex_;
    // Keyed by entry directory; grows only with directories that exist or are being saved.
    mutable std::map<std::string, std::unique_ptr<std::shared_mutex>> locks_;
};

}  // namespace certnook::store
