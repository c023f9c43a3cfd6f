#pragma once
// The "Info" member of info.json: the entry's certificate described field by field, 45
// members in a fixed order, compact. It is an external format that clients parse.
#include <string>
#include <string_view>

#include "base/result.h"
#include "x509/pem_block.h"
#include "x509/fields.h"

namespace certnook::x509 {

// Parses one DER certificate and writes its description; errors start with "x509: ".
Result<std::string> describe_certificate(std::string_view der);

// The description of already parsed fields.
std::string describe_fields(const CertificateFields& cert);

}  // namespace certnook::x509
