#pragma once
// The certificate side of an order: the CSR for a new key and the chain the server returns.
#include <string>
#include <vector>

#include "base/result.h"
#include "crypto/ossl.h"

namespace certnook::acme {

// DER of a CSR signed with `key` (SHA-256): every name in subjectAltName, the first as the
// common name when it fits the 64 characters X.509 allows.
Result<std::string> make_csr_der(EVP_PKEY* key, const std::vector<std::string>& names);

struct SplitChain {
    std::string leaf_pem;    // the entry's certificate
    std::string issuer_pem;  // the certificates after it
};
// Splits a PEM chain at its first certificate; an error when it holds none.
Result<SplitChain> split_chain(const std::string& chain_pem);

}  // namespace certnook::acme
