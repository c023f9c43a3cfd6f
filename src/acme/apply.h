#pragma once
// Issues and stores the certificate of one configured entry.
#include "base/result.h"
#include "config/app_config.h"
#include "store/cert_store.h"

namespace certnook::acme {

// Every call is self-contained: a new P-256 account key and account, its own HTTP client and
// DNS provider. In order: Alibaba Cloud DNS provider, the checks before ordering (store folder
// writable, a zone for every host), account key, ACME client (directory fetched), account
// registration, certificate for the entry's Host names, store save. A
// failure returns its text and leaves the store as it was; nothing ends the process here.
Status Apply(const config::AppConfig& config, store::CertStore& store,
             const config::Domain& domain);

}  // namespace certnook::acme
