#pragma once
// Leaf certificates with a chosen serial and Authority Key Identifier, for CertID tests.
#include <string>

#include "store_test_certs.h"

namespace certnook::acme::testing {

// RFC 9773 Appendix A's Authority Key Identifier as the extension's DER,
// SEQUENCE { [0] keyIdentifier }; with serial 87654321 its CertID is kRfcCertId.
inline const std::string kRfcAki =
    "DER:30:16:80:14:69:88:5B:6B:87:46:40:41:E1:B3:7B:84:7B:A0:AE:2C:DE:01:C8:D4";
inline constexpr const char* kRfcCertId = "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE";

// A PEM certificate; `aki` empty leaves the extension out.
inline std::string leaf_pem(const std::string& serial_hex, const std::string& aki = kRfcAki) {
    using namespace store::testing;
    CertRecipe recipe;
    recipe.key = KeyType::kEcP256;
    recipe.serial_hex = serial_hex;
    if (!aki.empty()) recipe.extensions.push_back({NID_authority_key_identifier, aki});
    return der_to_pem(make_cert_der(recipe, shared_key(KeyType::kEcP256)));
}

}  // namespace certnook::acme::testing
