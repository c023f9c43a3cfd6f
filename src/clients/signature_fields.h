#pragma once
// The two header fields of a signed request (HTTP Message Signatures, RFC 9421), parsed
// strictly: the RFC 8941 structured-field subset they use, each field bounded in length.
//   Signature-Input: certnook=("@method" "@path" "@query");created=...;nonce="...";keyid="...";alg="ed25519"
//   Signature: certnook=:<base64 of 64 bytes>:
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace certnook::clients {

inline constexpr const char* kSignatureLabel = "certnook";
inline constexpr size_t kMaxSignatureFieldBytes = 2048;

struct SignatureParams {
    std::vector<std::string> components;  // the covered components, in order
    std::optional<int64_t> created;
    std::optional<int64_t> expires;
    std::optional<std::string> nonce;
    std::optional<std::string> keyid;
    std::optional<std::string> alg;
    // The member's value exactly as sent (the inner list and its parameters), for the
    // signature base's last line.
    std::string serialized;
};

// The member labelled `label` of a Signature-Input dictionary. Errors name what is wrong (for
// the debug log only: the client is told 401 and nothing more).
Result<SignatureParams> parse_signature_input(std::string_view field, std::string_view label);
// The byte sequence of the member labelled `label` of a Signature dictionary.
Result<std::string> parse_signature(std::string_view field, std::string_view label);

// Serialisation, for the signing side: the Signature-Input member value for these parameters
// (components, then created, expires, nonce, keyid, alg where present), and the fields.
std::string serialize_signature_params(const SignatureParams& params);

}  // namespace certnook::clients
