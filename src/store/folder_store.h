#pragma once
// The folder store: <CertDir>/<Name>/{fullchain.pem, privkey.pem, info.json} and the entry's
// records beside them, the ACME accounts in <CertDir>/.acme-accounts. Across processes an
// entry is guarded by a lock file in its folder and a commit mark (store/entry_commit.h), also
// when a saver dies half-way.
#include <atomic>
#include <functional>
#include <map>
#include <string>

#include "store/cert_store.h"

namespace certnook::store {

class FolderStore final : public CertStore {
  public:
    explicit FolderStore(std::string cert_dir);

    const std::string& cert_dir() const { return cert_dir_; }

    std::string location() const override { return cert_dir_; }
    std::optional<std::string> Unreadable() const override;
    std::string entry_dir(const std::string& name) const override;
    Status Save(const std::string& name, const IssuedCert& cert) override;
    std::expected<EntryFiles, EntryFault> Read(const std::string& name,
                                               EntryStamp* stamp = nullptr) const override;
    // A few stat calls. A save in another process renames new files over the old ones, so it
    // changes the stamp from its first rename on.
    EntryStamp Stamp(const std::string& name) const override;
    bool IsComplete(const config::Domain& domain) const override;
    CertInfoDetails Validity(const config::Domain& domain) const override;
    bool HasFile(const std::string& name, const char* file) const override;
    Status CheckWritable(const std::string& name) const override;
    Result<std::optional<std::string>> ReadRecord(const std::string& name,
                                                  const char* file) const override;
    Status WriteRecord(const std::string& name, const char* file,
                       const std::string& text) const override;
    Status RemoveRecord(const std::string& name, const char* file) const override;
    Result<std::optional<std::string>> ReadShared(const std::string& path) const override;
    Status WriteShared(const std::string& path, const std::string& text) const override;
    std::string shared_location(const std::string& path) const override;
    Result<std::vector<std::string>> EntryNames() const override;
    Result<std::map<std::string, std::string>> EntryContent(const std::string& name) const override;
    Status Import(const std::string& name,
                  const std::map<std::string, std::string>& files) override;
    Result<std::vector<std::string>> SharedPaths() const override;
    // CertDir/.clients/NAME.json and CertDir/.clients/inventory/NAME.json.
    Result<std::map<std::string, std::string>> ClientTexts() const override;
    Status WriteClientText(const std::string& name, const std::string& text) const override;
    Status RemoveClientText(const std::string& name) const override;
    Result<std::map<std::string, std::string>> InventoryTexts() const override;
    Status WriteInventoryText(const std::string& client, const std::string& text) const override;
    // One stat of CertDir/.clients (a record written anywhere is renamed into it, which changes
    // the folder) mixed with this object's own writes; while the folder changed within the
    // last two seconds the current second is mixed in too, so a second write in the same
    // timestamp tick is still seen, a second later at most.
    uint64_t ClientsVersion() const override;
    // One process issues an entry at a time through its registry; `apply` beside the service
    // is kept apart by the entry's lock file.
    Result<ClaimOutcome> Claim(const std::string& name) override;
    void WaitReleased(const std::string&, std::chrono::seconds) override {}

  private:
    // Run under the entry's locks once its three files are replaced: the folder and the
    // serial of the certificate replaced ("" when none).
    using AfterReplace = std::function<Status(const std::string& dir, const std::string& serial)>;
    Status Replace(const std::string& name, const EntryFiles& content, const AfterReplace& after);

    std::string clients_dir() const;
    std::string inventory_dir() const;
    Result<std::map<std::string, std::string>> JsonTexts(const std::string& dir) const;
    Status WriteJson(const std::string& dir, const std::string& name,
                     const std::string& text) const;

    std::string cert_dir_;
    mutable std::atomic<uint64_t> client_writes_{0};
};

}  // namespace certnook::store
