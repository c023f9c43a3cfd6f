#pragma once
// ACME accounts kept on disk, so that `apply` and the service sign in to the account made
// before rather than registering a new one at every run (Let's Encrypt allows 10 new accounts
// per address in 3 hours). One owner-only JSON file per (directory URL, e-mail) in a folder of
// the certificate store, each replaced whole in one rename.
#include <optional>
#include <string>

#include "base/result.h"
#include "crypto/ossl.h"

namespace certnook::acme {

// The folder's name inside the certificate directory.
inline constexpr const char* kAccountFolder = ".acme-accounts";

struct KeptAccount {
    crypto::PkeyPtr key;
    std::string url;
};

class AccountFiles {
  public:
    explicit AccountFiles(std::string folder) : folder_(std::move(folder)) {}
    // The folder kAccountFolder of the certificate directory `cert_dir`.
    static AccountFiles InStore(const std::string& cert_dir) {
        return AccountFiles(cert_dir + "/" + kAccountFolder);
    }

    // The file that holds the account of `email` at `directory`.
    std::string path_for(const std::string& directory, const std::string& email) const;

    // The kept account, or nullopt when there is none. A file that cannot be read or does not
    // hold an account for this pair is logged and treated as none (a new account replaces it).
    std::optional<KeptAccount> Load(const std::string& directory, const std::string& email) const;

    // Writes the account's file (mode 0600), creating the folder (0700) when needed.
    Status Save(const std::string& directory, const std::string& email, EVP_PKEY* key,
                const std::string& url) const;

  private:
    std::string folder_;
};

}  // namespace certnook::acme
