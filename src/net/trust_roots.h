#pragma once
// Trusted roots of the certificate authority's HTTP client from the environment:
//   CERTNOOK_CA_CERTIFICATES     PEM files separated by ";" whose certificates are trusted
//   CERTNOOK_CA_SYSTEM_CERT_POOL true: those are added to the system's roots; else they replace
//   them CERTNOOK_CA_SERVER_NAME      TLS server name used in place of the URL's host
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/http_client.h"

namespace certnook::net {

// Every certificate of the PEM text; an error naming `source` when there is none.
Result<std::vector<std::shared_ptr<x509_st>>> parse_pem_certificates(const std::string& pem,
                                                                  const std::string& source);

// HttpSettings of issuance with the roots and server name of the environment. A named file that
// cannot be read or holds no certificate is an error naming that file.
Result<HttpSettings> http_settings_from_env();

}  // namespace certnook::net
