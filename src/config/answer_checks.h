#pragma once
// Checks of what an operator types into a new configuration, so a mistake shows while it is
// being typed instead of at the certificate authority or the first API call.
#include <string>
#include <string_view>

#include "base/result.h"

namespace certnook::config {

// Something that can be an e-mail address: one "@", a local part, a domain with a dot, no
// spaces. Not a full RFC 5322 check; the certificate authority has the last word.
bool plausible_email(std::string_view text);

// The pasted API key pair (base64 of PKCS#1 DER, as the file keeps it): both parse and the
// public key is the private key's own.
Status check_key_pair(const std::string& private_key, const std::string& public_key);

}  // namespace certnook::config
