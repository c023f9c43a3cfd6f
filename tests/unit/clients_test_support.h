#pragma once
// The Ed25519 key pair of RFC 9421's test vectors (Appendix B.1.4, "test-key-ed25519").
#include <string>

namespace certnook::testing_support {

inline const std::string kRfcPrivatePem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIJ+DYvh6SEqVTm50DFtMDoQikTmiCqirVv9mWG9qfSnF\n"
    "-----END PRIVATE KEY-----\n";
inline const std::string kRfcPublicPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAJrQLj5P/89iXES9+vFgrIy29clF9CC/oPPsw3c5D0bs=\n"
    "-----END PUBLIC KEY-----\n";
// The same public key in the one-line form, and its fingerprint.
inline const std::string kRfcPublicLine = "ed25519:JrQLj5P/89iXES9+vFgrIy29clF9CC/oPPsw3c5D0bs=";
inline const std::string kRfcFingerprint = "b16c2d1bead12626";

}  // namespace certnook::testing_support
