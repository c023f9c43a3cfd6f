#pragma once
// The three routes of the certificate API, as functions from query parameters to answers, so
// they can be exercised without a socket. The server (server.h) feeds them.
#include <functional>
#include <memory>
#include <string>

#include "acme/issuance_registry.h"
#include "base/snapshot.h"
#include "clients/client_record.h"
#include "clients/inventory.h"
#include "config/app_config.h"
#include "http/answers.h"
#include "http/entry_source.h"
#include "http/payload_crypto.h"
#include "http/refresh_guard.h"
#include "http/route_table.h"

namespace certnook::http {

// The first value of a query parameter, percent-decoded; "" when absent.
using QueryParam = std::function<std::string(const std::string& key)>;

// What the routes answer from: one configuration and the unwrapper of its key. A request
// takes one view for its whole course; a reload puts a new one in place (use()).
struct ApiView {
    std::shared_ptr<const config::AppConfig> config;
    std::shared_ptr<TokenUnwrapper> tokens;
};

// Who asks: the verified client of a signed request (null for an unsigned one, which sees
// every entry) and the connection's address.
struct Caller {
    std::shared_ptr<const clients::ClientRecord> client;
    std::string address;
};

// Whether the caller may have the entry named so (the name as the route uses it, after its
// decoding): every entry for an unsigned caller, else exactly the client's scope.
bool caller_may(const Caller& caller, const std::string& name);

class ApiRoutes {
  public:
    // A fixed view of objects the caller keeps alive.
    ApiRoutes(const config::AppConfig& config, TokenUnwrapper& tokens, EntryReader entries,
              acme::IssuanceRegistry& issuance, RefreshGuard refresh = {});
    ApiRoutes(ApiView view, EntryReader entries, acme::IssuanceRegistry& issuance,
              RefreshGuard refresh = {});

    std::shared_ptr<const ApiView> view() const { return view_.load(); }
    // Requests from now on answer from `view`; those under way finish with theirs.
    void use(ApiView view);

    // Told of each certificate served to a client (the inventory); before any request.
    void record_with(clients::InventoryRecorder* inventory,
                     std::function<std::chrono::sys_seconds()> now);

    // The answer of the route the table chose.
    Answer answer(Route route, const QueryParam& q, const Caller& caller = {});

    Answer domainList(const QueryParam& q, const Caller& caller = {});
    Answer getCert(const QueryParam& q, const Caller& caller = {});
    Answer refreshCert(const QueryParam& q, const Caller& caller = {});

  private:
    // The AES key, or the failure answer to give instead.
    static std::expected<std::string, Answer> getToken(TokenUnwrapper& tokens,
                                                       const QueryParam& q);

    Snapshot<ApiView> view_;
    EntryReader entries_;
    acme::IssuanceRegistry& issuance_;
    RefreshGuard refresh_;
    clients::InventoryRecorder* inventory_ = nullptr;
    std::function<std::chrono::sys_seconds()> now_;
};

}  // namespace certnook::http
