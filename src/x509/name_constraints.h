#pragma once
// The name-constraints extension: permitted and excluded DNS domains, IP ranges, e-mail
// addresses and URI domains.
#include "base/result.h"
#include "x509/fields.h"

namespace certnook::x509 {

// Fills the Permitted*/Excluded* members; true when a constraint of another kind was met
// (which leaves a critical extension unhandled).
Result<bool> parse_name_constraints(const Extension& ext, CertificateFields& cert);

}  // namespace certnook::x509
