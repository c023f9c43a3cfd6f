#pragma once
// Issues and stores the certificate of one configured entry.
#include "acme/account_cache.h"
#include "base/result.h"
#include "config/app_config.h"
#include "store/cert_store.h"

namespace certnook::acme {

// Every call has its own HTTP client and DNS provider. In order: account key, ACME client
// (directory fetched), Alibaba Cloud DNS provider, account, certificate for the entry's Host
// names, store save. The account is a new one with a new P-256 key, or, with `accounts`, the
// one kept there for the directory and the entry's Email. A failure returns its text (and
// the CA's problem type and Retry-After) and leaves the store as it was; nothing ends the
// process here.
Status Apply(const config::AppConfig& config, store::CertStore& store,
             const config::Domain& domain, AccountCache* accounts = nullptr);

}  // namespace certnook::acme
