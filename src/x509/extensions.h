#pragma once
// The extensions a certificate description interprets: key usage, basic constraints, names,
// name constraints, CRL distribution points, key identifiers, extended key usage, policies
// and authority information access. Critical extensions left uninterpreted are recorded.
#include "base/result.h"
#include "x509/fields.h"

namespace certnook::x509 {

Status process_extensions(CertificateFields& cert);

}  // namespace certnook::x509
