#pragma once
// The certificate API's HTTP server: routing, the request log on standard output, recovery of
// failed handlers (HTTP 500, empty body, a report on standard error) and start-up lines.
//
// Environment: CERTNOOK_HTTP_PORT replaces the default port 10000; CERTNOOK_HTTP_MODE=release
// silences the start-up lines and keeps request lines and headers out of recovery reports.
#include <memory>
#include <string>

#include "acme/issuance_registry.h"
#include "config/app_config.h"
#include "http/entry_source.h"
#include "http/refresh_guard.h"
#include "store/cert_store.h"

namespace certnook::http {

inline constexpr int kDefaultPort = 10000;

// CERTNOOK_HTTP_PORT (or its _FILE form) when it is a port number, else 10000.
int HttpPortFromEnv();

class ApiServer {
  public:
    ApiServer(const config::AppConfig& config, EntryReader entries,
              acme::IssuanceRegistry& issuance, RefreshGuard refresh = {});
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    // Port 0 binds any free port. False (with an error line on standard error) when the
    // address cannot be bound.
    bool Bind(const std::string& host, int port);
    int port() const;
    // Serves until Stop(); returns at once when not bound.
    void Serve();
    void Stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Service mode's HTTP task: logs "Start http server, Listen <port>", binds and serves. Returns
// only when the port cannot be bound (the rest of the service keeps running). The cert route
// reads `store`; the refresh route issues through `issuance` as `refresh` allows, counting
// the issuances recorded in `store`.
void InitHttpServer(const std::string& host, int port, const config::AppConfig& config,
                    const store::CertStore& store, acme::IssuanceRegistry& issuance,
                    const RefreshPolicy& refresh = {});

}  // namespace certnook::http
