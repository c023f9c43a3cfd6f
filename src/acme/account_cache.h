#pragma once
// ACME accounts, one per (directory URL, e-mail), so that a service renewing many entries
// registers one account per e-mail rather than one per issuance (certificate authorities limit
// new accounts per address: Let's Encrypt allows 10 in 3 hours). Kept in memory, and with
// AccountFiles also on disk, where later processes find them.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "acme/account_file.h"
#include "acme/client.h"
#include "base/result.h"
#include "crypto/ossl.h"

namespace certnook::acme {

class AccountCache {
  public:
    AccountCache() = default;
    explicit AccountCache(std::optional<AccountFiles> files) : files_(std::move(files)) {}
    AccountCache(const AccountCache&) = delete;
    AccountCache& operator=(const AccountCache&) = delete;

    // Makes `client` act for the account of `email` at `directory`: the kept one when the CA
    // still takes it, else a newly registered one (then kept). An account the CA no longer
    // knows, refuses the key of, or reports as not valid is replaced at once. Calls for the
    // same pair wait for each other, so concurrent issuances register once. A new account is
    // written to the files; failing that is logged, and the issuance goes on.
    Status SignIn(AcmeClient& client, const std::string& directory, const std::string& email);

  private:
    struct Account {
        crypto::PkeyPtr key;
        std::string url;
    };
    struct Slot {
        std::mutex mu;
        std::optional<Account> account;
    };
    Slot& slot_for(const std::string& directory, const std::string& email);

    std::optional<AccountFiles> files_;
    std::mutex mu_;
    std::map<std::pair<std::string, std::string>, std::unique_ptr<Slot>> slots_;
};

}  // namespace certnook::acme
