#pragma once
// Revoking an entry's stored certificate at the CA (RFC 8555 section 7.6) with the account
// kept for the entry, and recording what was revoked in the store (store/revoked_record.h).
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/app_config.h"
#include "store/cert_store.h"

namespace certnook::acme {

// The RFC 5280 reason code of a reason name (unspecified, keyCompromise, ...); nullopt for
// any other word.
std::optional<int> revocation_reason_code(std::string_view name);
// Every reason name, comma-separated, for a usage message.
std::string revocation_reason_names();

// Revokes the certificate the store holds for `domain`, signed by the ACME account kept in
// the store for the directory and the entry's e-mail, with `reason` (a name that
// revocation_reason_code knows), then writes revoked.json. Fails, changing nothing, when the
// entry has no certificate, no account is kept, or the CA refuses (alreadyRevoked,
// unauthorized and badRevocationReason are said in words; the error keeps the problem type).
Status RevokeStored(store::CertStore& store, const config::Domain& domain,
                    const std::string& reason);

}  // namespace certnook::acme
