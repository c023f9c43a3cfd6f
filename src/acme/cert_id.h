#pragma once
// The certificate identifier of ACME Renewal Information (RFC 9773 section 4.1): it names the
// certificate in renewal-info requests and in the "replaces" field of a renewal's order.
#include <string>
#include <string_view>

#include "base/result.h"

namespace certnook::acme {

// base64url(AKI keyIdentifier) "." base64url(serial's DER content octets), both unpadded, of
// the first certificate in `pem`. A serial with its top bit set keeps its leading 0x00. No
// certificate, or one without an Authority Key Identifier keyIdentifier, is an error.
Result<std::string> ari_cert_id(std::string_view pem);

}  // namespace certnook::acme
