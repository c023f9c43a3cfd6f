#pragma once
// The certificate API's HTTP server on GNU libmicrohttpd: the engine parses and limits the
// protocol (connection counts, time-outs, head size); here are only the routes, the request
// log on standard output, the refusals of request heads (http/request_checks.h), recovery of
// failed handlers (HTTP 500, empty body, a report on standard error) and start-up lines.
// PageServer is a second listener on the same engine with a route table of its own.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acme/issuance_registry.h"
#include "base/result.h"
#include "config/app_config.h"
#include "http/answers.h"
#include "http/api_clients.h"
#include "http/entry_source.h"
#include "http/http_settings.h"
#include "http/refresh_guard.h"

namespace certnook::http {

// Told of every answered request: the route's path ("other" for none), the HTTP status,
// whether the answer was an envelope failure, and the verified client ("-" for none). Called
// on the engine's threads.
using RequestObserver =
    std::function<void(std::string_view route, int status, bool failed, std::string_view client)>;

// Runs a function on a new thread, throwing (std::system_error, as std::thread does) when no
// thread can be made.
using ThreadStarter = std::function<void(std::function<void()>)>;

class ApiServer {
  public:
    // Signed requests are verified against `clients` (RFC 9421 signatures, request_signature.h)
    // before a route's own checks: a refused one gets 401, an entry outside the client's scope
    // or a refresh without the right 403; unsigned requests get 401 in the required mode.
    ApiServer(const config::AppConfig& config, EntryReader entries,
              acme::IssuanceRegistry& issuance, RefreshGuard refresh = {},
              HttpSettings settings = {}, ApiClients clients = {});
    ApiServer(std::shared_ptr<const config::AppConfig> config, EntryReader entries,
              acme::IssuanceRegistry& issuance, RefreshGuard refresh = {},
              HttpSettings settings = {}, ApiClients clients = {});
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
    // Before Start().
    void OnAnswered(RequestObserver observer);
    // How refreshes get their threads, before Start(); tests make it fail.
    void StartThreadsWith(ThreadStarter starter);
    // Refreshes whose clients are still connected and waiting for their answers; for tests
    // and diagnostics.
    size_t parked_refreshes() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One GET page of a PageServer; `answer` runs on the engine's threads.
struct Page {
    const char* path;
    std::function<Answer()> answer;
};

// The engine with its limits from `settings`, serving GET on `pages` only (404 elsewhere).
class PageServer {
  public:
    PageServer(std::vector<Page> pages, HttpSettings settings);
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // As ApiServer::Start.
    Status Start();
    int port() const;
    void Stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace certnook::http
