#pragma once
// The extensions a certificate description interprets: key usage, basic constraints, names,
// name constraints, CRL distribution points, key identifiers, extended key usage, policies
// and authority information access. Critical extensions left uninterpreted are recorded.
#include "base/result.h"
#include "store/x509_fields.h"

namespace certnook::store {

Status process_extensions(CertificateFields& cert);

}  // namespace certnook::store
