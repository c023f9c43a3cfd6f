#pragma once
// What issuance hands to the store: only the first three members reach info.json.
#include <string>

namespace certnook::store {

struct IssuedCert {
    std::string domain;           // first host name, ASCII form
    std::string cert_url;         // the certificate's URL at the certificate authority
    std::string cert_stable_url;  // the same URL
    std::string private_key_pem;  // secret: PKCS#1 "RSA PRIVATE KEY" block
    std::string chain_pem;        // the entry's certificate first, then its issuers
    std::string issuer_pem;
};

}  // namespace certnook::store
