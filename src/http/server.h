#pragma once
// The certificate API's HTTP server on GNU libmicrohttpd: the engine parses and limits the
// protocol (connection counts, time-outs, head size); here are only the routes, the request
// log on standard output, the refusals of request heads (http/request_checks.h), recovery of
// failed handlers (HTTP 500, empty body, a report on standard error) and start-up lines.
#include <memory>
#include <string>

#include "acme/issuance_registry.h"
#include "base/result.h"
#include "config/app_config.h"
#include "http/entry_source.h"
#include "http/http_settings.h"
#include "http/refresh_guard.h"

namespace certnook::http {

class ApiServer {
  public:
    ApiServer(const config::AppConfig& config, EntryReader entries,
              acme::IssuanceRegistry& issuance, RefreshGuard refresh = {},
              HttpSettings settings = {});
    ApiServer(std::shared_ptr<const config::AppConfig> config, EntryReader entries,
              acme::IssuanceRegistry& issuance, RefreshGuard refresh = {},
              HttpSettings settings = {});
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    // Listens on the settings' address and port (0: any free port) and serves on the engine's
    // own threads until Stop(). Fails with "HTTP server cannot listen on HOST:PORT: REASON".
    Status Start();
    int port() const;
    // Requests from now on answer from `config`; those under way finish with the one they
    // began with. A changed API key gets a fresh token cache: tokens made for the old key no
    // longer unwrap to their key. Callers do not reconfigure from two threads at once.
    void Reconfigure(std::shared_ptr<const config::AppConfig> config);
    // Stops taking connections, waits for refreshes in flight, then ends every connection.
    void Stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace certnook::http
