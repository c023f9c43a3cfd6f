#pragma once
// A scratch directory per test and ready-made issued certificates for store tests.
#include <string>

#include "store/issued_cert.h"
#include "store_test_certs.h"
#include "support/scratch_dir.h"

namespace certnook::store::testing {

using testing_support::ScratchDir;

// An issued certificate whose chain is a test vector (leaf first, then its issuer).
inline IssuedCert vector_cert(const std::string& leaf, const std::string& issuer = "custom-int") {
    IssuedCert cert;
    cert.domain = "example.test";
    cert.cert_url = "https://acme.test/cert/abc?x=<1>&y=2";
    cert.cert_stable_url = cert.cert_url;
    cert.private_key_pem =
        "-----BEGIN RSA PRIVATE KEY-----\nsecret-" + leaf + "\n-----END RSA PRIVATE KEY-----\n";
    cert.issuer_pem = testdata("x509/" + issuer + ".pem");
    cert.chain_pem = testdata("x509/" + leaf + ".pem") + cert.issuer_pem;
    return cert;
}

inline std::string expected_info(const IssuedCert& cert, const std::string& vector) {
    return "{\"Cert\":{\"domain\":\"" + cert.domain +
           "\",\"certUrl\":\"https://acme.test/cert/abc?x=\\u003c1\\u003e\\u0026y=2\","
           "\"certStableUrl\":\"https://acme.test/cert/abc?x=\\u003c1\\u003e\\u0026y=2\"},"
           "\"Info\":" +
           testdata("x509/" + vector + ".info.json") + "}";
}

}  // namespace certnook::store::testing
