#pragma once
// ACME accounts kept on disk, so that `apply` and the service sign in to the account made
// before rather than registering a new one at every run (Let's Encrypt allows 10 new accounts
// per address in 3 hours). One owner-only JSON file per (directory URL, e-mail) in a folder of
// the certificate store (a key of the shared store in etcd), each replaced whole at once.
#include <optional>
#include <string>

#include "base/result.h"
#include "crypto/ossl.h"
#include "store/cert_store.h"

namespace certnook::acme {

// The folder's name inside the certificate directory.
inline constexpr const char* kAccountFolder = store::kSharedAccountFolder;

struct KeptAccount {
    crypto::PkeyPtr key;
    std::string url;
};

class AccountFiles {
  public:
    // The folder kAccountFolder of `store`, which outlives this object.
    static AccountFiles InStore(const store::CertStore& store) { return AccountFiles(store); }

    // Where the account of `email` at `directory` is kept.
    std::string path_for(const std::string& directory, const std::string& email) const;

    // The kept account, or nullopt when there is none. A file that cannot be read or does not
    // hold an account for this pair is logged and treated as none (a new account replaces it).
    std::optional<KeptAccount> Load(const std::string& directory, const std::string& email) const;

    // Writes the account's file (mode 0600), creating the folder (0700) when needed.
    Status Save(const std::string& directory, const std::string& email, EVP_PKEY* key,
                const std::string& url) const;

  private:
    explicit AccountFiles(const store::CertStore& store) : store_(&store) {}
    // Its path inside the store.
    std::string file_for(const std::string& directory, const std::string& email) const;

    const store::CertStore* store_;
};

}  // namespace certnook::acme
