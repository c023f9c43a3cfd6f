#pragma once
// Distinguished names: every attribute in order, and the well-known ones by kind.
#include <string_view>

#include "base/result.h"
#include "x509/fields.h"

namespace certnook::x509 {

// `whole` is the Name's complete encoding (SEQUENCE of RDN sets).
Result<DistinguishedName> parse_name(std::string_view whole);

}  // namespace certnook::x509
