#pragma once
// The three routes of the certificate API, as functions from query parameters to answers, so
// they can be exercised without a socket. The server (server.h) feeds them.
#include <functional>
#include <string>

#include "acme/issuance_registry.h"
#include "config/app_config.h"
#include "http/answers.h"
#include "http/entry_source.h"
#include "http/payload_crypto.h"
#include "http/refresh_guard.h"

namespace certnook::http {

// The first value of a query parameter, percent-decoded; "" when absent.
using QueryParam = std::function<std::string(const std::string& key)>;

class ApiRoutes {
  public:
    ApiRoutes(const config::AppConfig& config, TokenUnwrapper& tokens, EntryReader entries,
              acme::IssuanceRegistry& issuance, RefreshGuard refresh = {});

    Answer domainList(const QueryParam& q);
    Answer getCert(const QueryParam& q);
    Answer refreshCert(const QueryParam& q);

  private:
    // The AES key, or the failure answer to give instead.
    std::expected<std::string, Answer> getToken(const QueryParam& q);

    const config::AppConfig& config_;
    TokenUnwrapper& tokens_;
    EntryReader entries_;
    acme::IssuanceRegistry& issuance_;
    RefreshGuard refresh_;
};

}  // namespace certnook::http
