#pragma once
// Algorithm identifiers and public keys: the signature and public-key algorithm codes of the
// description and the key's own members (RSA, ECDSA, Ed25519, DSA).
#include <string_view>

#include "base/result.h"
#include "x509/der_reader.h"
#include "x509/fields.h"

namespace certnook::x509 {

struct AlgorithmId {
    Oid algorithm;
    std::string_view params;  // whole encoding, empty when absent
};

// The content of an AlgorithmIdentifier SEQUENCE.
Result<AlgorithmId> parse_algorithm(std::string_view seq_content);

int signature_algorithm(const AlgorithmId& ai);
int public_key_algorithm(const Oid& oid);

// The key of a subjectPublicKeyInfo (`spki`, whole encoding) for a known algorithm code;
// an unknown algorithm gives no key and no error.
Result<PublicKeyFields> parse_public_key(int algorithm, const AlgorithmId& ai,
                                         const BitString& key_bits, std::string_view spki);

}  // namespace certnook::x509
