#pragma once
// Issues and stores the certificate of one configured entry.
#include <functional>

#include "acme/account_cache.h"
#include "base/result.h"
#include "config/app_config.h"
#include "store/cert_store.h"

namespace certnook::acme {

// Every call has its own HTTP client and DNS provider. In order: Alibaba Cloud DNS provider,
// the checks before ordering (store folder writable, a zone for every host), account key, ACME
// client (directory fetched), the profile check (acme/profile.h), account, certificate for the
// entry's Host names (the order names the stored certificate it replaces when the CA takes
// renewal information), store save. The
// account is a new one with a new P-256 key, or, with `accounts`, the one kept there for the
// directory and the entry's Email. A failure returns its text (and the CA's problem type and
// Retry-After) and leaves the store as it was; nothing ends the process here. A `dry_run`
// goes through the whole issuance and stores nothing.
Status Apply(const config::AppConfig& config, store::CertStore& store,
             const config::Domain& domain, AccountCache* accounts = nullptr,
             bool dry_run = false);
// The same, telling `ordering` just before the order goes to the CA (after the checks that
// cost nothing there), so that the caller counts only the orders placed.
Status Apply(const config::AppConfig& config, store::CertStore& store,
             const config::Domain& domain, AccountCache* accounts, bool dry_run,
             const std::function<void()>& ordering);

}  // namespace certnook::acme
