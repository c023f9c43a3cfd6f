#include "acme/account_cache.h"

#include <openssl/evp.h>

#include "acme/problem_types.h"
#include "log/log.h"

namespace certnook::acme {
namespace {

// The answers by which a CA says an account is gone or its key is no longer taken.
bool account_refused(const Error& e) {
    return e.kind == kAccountDoesNotExist || e.kind == kUnauthorized || e.kind == kMalformed;
}

// A second owner of the same key, for a client of its own.
Result<AccountKey> share_key(EVP_PKEY* key) {
    if (EVP_PKEY_up_ref(key) != 1) return fail("acme: cannot share the account key");
    return AccountKey::FromKey(crypto::PkeyPtr(key));
}

}  // namespace

AccountCache::Slot& AccountCache::slot_for(const std::string& directory,
                                           const std::string& email) {
    std::lock_guard lock(mu_);
    auto& slot = slots_[{directory, email}];
    if (!slot) slot = std::make_unique<Slot>();
    return *slot;
}

Status AccountCache::SignIn(AcmeClient& client, const std::string& directory,
                            const std::string& email) {
    Slot& slot = slot_for(directory, email);
    std::lock_guard lock(slot.mu);
    if (!slot.account && files_) {
        if (auto kept = files_->Load(directory, email))
            slot.account = Account{std::move(kept->key), kept->url};
    }
    // The kept account, then (refused) the one kept now if another instance replaced it.
    bool refused_one = false;
    for (int look = 0; slot.account && look < 2; ++look) {
        auto key = share_key(slot.account->key.get());
        if (!key) return std::unexpected(key.error());
        client.UseAccount(std::move(*key), slot.account->url);
        auto status = client.AccountStatus();
        if (status && *status == "valid") {
            log::infof("acme: Reusing account %s", slot.account->url.c_str());
            return {};
        }
        if (!status && !account_refused(status.error())) return std::unexpected(status.error());
        log::infof("acme: Account %s is no longer usable (%s)", slot.account->url.c_str(),
                   status ? ("status " + *status).c_str() : status.error().message.c_str());
        refused_one = true;
        const std::string refused = slot.account->url;
        slot.account.reset();
        if (files_) {
            if (auto kept = files_->Load(directory, email); kept && kept->url != refused)
                slot.account = Account{std::move(kept->key), kept->url};
        }
    }
    if (refused_one) {
        log::infof("acme: registering a new account");
        auto fresh = AccountKey::Generate();
        if (!fresh) return std::unexpected(fresh.error());
        client.UseAccount(std::move(*fresh), "");
    }
    if (auto registered = client.Register(email); !registered) return registered;
    if (EVP_PKEY_up_ref(client.key().get()) != 1) return {};  // issues on, just not kept
    slot.account = Account{crypto::PkeyPtr(client.key().get()), client.account_url()};
    if (files_) {
        if (auto saved = files_->Save(directory, email, client.key().get(), client.account_url());
            !saved) {
            log::linef("acme: the new account is used but not kept for later runs: %s",
                       saved.error().message.c_str());
        }
    }
    return {};
}

}  // namespace certnook::acme
