/*
 * Answers the certificate API's three routes from query parameters and the caller's identity.
 * Listing and fetching unwrap the caller's token into a key and encrypt their payload with it; a
 * refresh asks for the token only if its policy says so, then goes through the issuance registry
 * with a budget check. Configuration and token unwrapper travel together in a view that can be
 * replaced while requests run. Refusals of a client's scope are HTTP 403, while the other expected
 * failures are envelopes.
 */
#include "http/api_routes.h"

#include "config/json_form.h"
#include "http/api_clients.h"
#include "json/writer.h"
#include "log/log.h"
#include "store/issuance_record.h"
#include "store/store_path.h"
#include "x509/cert_time.h"

namespace certnook::http {
namespace {

// Given both for a name that is no plain path element and for a refresh of a name not in the
// configuration.
constexpr const char* kNameMissing = "Name does not exist.";
// One text for the three kinds of hold on a refresh; which of them applied, and until when, is
// told only in the log.
constexpr const char* kTooManyIssuances =
    "Too many recent issuances for this name; try again later.";

}  // namespace

bool caller_may(const Caller& caller, const std::string& name) {
    return !caller.client || caller.client->in_scope(name);
}

std::string domain_data_json(const store::EntryFiles& e) {
    json::Writer w;
    w.begin_object()
        .member("fullchain", e.fullchain)
        .member("key", e.privkey)
        .member("info", e.info)
        .end_object();
    return w.take();
}

ApiRoutes::ApiRoutes(const config::AppConfig& config, TokenUnwrapper& tokens, EntryReader entries,
                     acme::IssuanceRegistry& issuance, RefreshGuard refresh)
    // Owned by nobody here: the aliasing pointers only point.
    : ApiRoutes(ApiView{std::shared_ptr<const config::AppConfig>(std::shared_ptr<void>(), &config),
                        std::shared_ptr<TokenUnwrapper>(std::shared_ptr<void>(), &tokens)},
                std::move(entries), issuance, std::move(refresh)) {}

// The registry is kept by reference and must outlive the routes; the view, the reader and the
// guard are moved in.
ApiRoutes::ApiRoutes(ApiView view, EntryReader entries, acme::IssuanceRegistry& issuance,
                     RefreshGuard refresh)
    : view_(std::make_shared<const ApiView>(std::move(view))),
      entries_(std::move(entries)),
      issuance_(issuance),
      refresh_(std::move(refresh)) {}

void ApiRoutes::record_with(clients::InventoryRecorder* inventory,
                            std::function<std::chrono::sys_seconds()> now) {
    // These fields are written without a lock and getCert reads them, so setting them while
    // requests run would be a data race.
    inventory_ = inventory;
    now_ = std::move(now);
}

void ApiRoutes::use(ApiView view) {
    // The old view lives on through the shared pointers that running requests hold, and goes when
    // the last of them is done.
    view_.store(std::make_shared<const ApiView>(std::move(view)));
}

std::expected<std::string, Answer> ApiRoutes::getToken(TokenUnwrapper& tokens,
                                                       const QueryParam& q) {
    auto key = tokens.decryptParam(q("token"));
    if (key) return std::move(*key);
    switch (key.error()) {
        case TokenFault::kInvalidToken:
            return std::unexpected(envelope_fail("Invalid token."));
        case TokenFault::kServerKey:
            return std::unexpected(envelope_fail("Server key is not usable."));
        case TokenFault::kInternal:
            break;
    }
    // An internal fault leaves by exception, so it does not reach the caller as an ordinary
    // envelope failure.
    throw HandlerAbort("token unwrapping failed");
}

Answer ApiRoutes::answer(Route route, const QueryParam& q, const Caller& caller) {
    switch (route) {
        case Route::kRefresh:
            return refreshCert(q, caller);
        case Route::kCert:
            return getCert(q, caller);
        case Route::kDomainList:
            return domainList(q, caller);
    }
    return not_found();
}

Answer ApiRoutes::domainList(const QueryParam& q, const Caller& caller) {
    // One load for the whole request: the token is unwrapped and the list read from the same view,
    // even if use() swaps it in between.
    const auto view = view_.load();
    auto token = getToken(*view->tokens, q);
    if (!token) return token.error();
    if (caller.client && view->config->Domains) {
        // A client sees its scope only; the list keeps the file's order and form.
        std::vector<config::Domain> mine;
        for (const config::Domain& d : *view->config->Domains)
            if (caller_may(caller, d.Name)) mine.push_back(d);
        return envelope_encrypted(config::domains_to_json(mine, 0), *token, "success");
    }
    // Reached by unsigned callers, and by clients when the configuration has no domain list, where
    // there is nothing to filter.
    std::string payload = config::domains_to_json(view->config->Domains, 0);
    return envelope_encrypted(payload, *token, "success");
}

Answer ApiRoutes::getCert(const QueryParam& q, const Caller& caller) {
    std::string name = q("name");
    // The scope is checked on the name exactly as it is looked up below: no case folding,
    // decoding or trailing character makes another entry's name match.
    if (!caller_may(caller, name)) return forbidden_for_client();
    // The token comes first, so a caller without a usable one learns nothing about names.
    auto token = getToken(*view_.load()->tokens, q);
    if (!token) return token.error();
    // The name comes from the network: one that is not a single plain path element could
    // reach files outside the store.
    if (!store::readable_entry_name(name)) return envelope_fail(kNameMissing);
    auto entry = entries_(name);
    if (!entry) return envelope_fail(store::fault_text(entry.error()));
    // A stored JSON form of the entry is sent as it is; without one the same kind of payload is
    // put together from the entry's files.
    Answer a = entry->domain_json ? envelope_encrypted(*entry->domain_json, *token, "Success")
                                  : envelope_encrypted(domain_data_json(*entry), *token, "Success");
    // Unsigned requests have no client name to record, and a failed answer does not count as
    // served. The system clock stands in if record_with was given an empty function.
    if (caller.client && inventory_ && !a.failed)
        inventory_->served(caller.client->name, name, entry->serial, caller.address,
                           now_ ? now_()
                                : std::chrono::floor<std::chrono::seconds>(
                                      std::chrono::system_clock::now()));
    return a;
}

Answer ApiRoutes::refreshCert(const QueryParam& q, const Caller& caller) {
    std::string name = q("name");
    // A client needs both the right to refresh and the name in its scope. This comes before the
    // token and the lookup, so the 403 does not tell whether the name is configured.
    if (caller.client && (!caller.client->refresh || !caller_may(caller, name)))
        return forbidden_for_client();
    const auto view = view_.load();
    if (refresh_.policy.token_required) {
        auto token = getToken(*view->tokens, q);
        if (!token) return token.error();
    }
    std::optional<config::Domain> domain = view->config->FindDomain(name);
    if (!domain) return envelope_fail(kNameMissing);
    // Asked only when no issuance of the entry is under way: joining one spends nothing.
    bool over_budget = false;
    // Tells this call's own issuance from one it joined: a joined refresh leaves it false and so
    // does not report an end to the limits model.
    bool started = false;  // this call's issuance, which the limits model let go
    auto within_budget = [&]() -> Status {
        if (refresh_.issuances) {
            auto times = refresh_.issuances(name);
            // An unreadable record refuses the refresh instead of counting as no issuances.
            // over_budget stays false, since no limit was found to be reached.
            if (!times)
                return fail("cannot read the issuance record: " + times.error().message);
            const RefreshPolicy& p = refresh_.policy;
            size_t recent = store::CountSince(*times, refresh_.now(), p.duplicate_window);
            if (!refresh_allowed(p, recent)) {
                over_budget = true;
                log::linef("Refresh of %s refused: %zu certificate(s) in the last %lld s, limit "
                           "%lld, %lld kept for renewal",
                           name.c_str(), recent,
                           static_cast<long long>(p.duplicate_window.count()), p.duplicate_limit,
                           kRenewalReserve);
                return fail("over the duplicate-certificate budget");
            }
        }
        if (refresh_.failure_held) {
            // The value is the time the hold ends, in seconds, and serves only the log line; an
            // empty one means no hold.
            if (auto until = refresh_.failure_held(name)) {
                over_budget = true;
                log::linef("Refresh of %s refused: its last issuance failed; the next attempt "
                           "waits until %s (certnook apply %s tries it at once)",
                           name.c_str(), x509::rfc3339_utc(x509::Instant{*until, 0}).c_str(),
                           name.c_str());
                return fail("held after a failed issuance");
            }
        }
        if (refresh_.limits_held) {
            // Asked last of the three checks, so started is set only once nothing else here can
            // refuse. Moving it up could leave an issuance marked as started that a later check
            // then stops.
            if (auto until = refresh_.limits_held(*domain)) {
                over_budget = true;
                log::linef("Refresh of %s refused: the CA's limits (failed validations of its "
                           "names, the account's orders) hold it until %s",
                           name.c_str(), x509::rfc3339_utc(x509::Instant{*until, 0}).c_str());
                return fail("held by the CA's limits");
            }
            started = true;
        }
        return {};
    };
    // Said, so that a refresh that waits on a long renewal is not taken for a hung one.
    auto joining = [&name] {
        log::linef("Refresh of %s joins the issuance of it already under way", name.c_str());
    };
    // With none of the three hooks set the registry gets an empty function, as there is nothing to
    // check. Each hook is tested on its own inside within_budget, so any mix of them works.
    const bool guarded = refresh_.issuances || refresh_.limits_held || refresh_.failure_held;
    auto issued =
        issuance_.Issue(*domain, guarded ? within_budget : std::function<Status()>(), joining);
    // The outcome is reported before any return below, for failures as well as successes, so
    // whatever limits_held let go is matched by an end.
    if (started && refresh_.limits_ended) refresh_.limits_ended(*domain, issued);
    // Tested before issued, so a hold gets its own message and not the general one for a failed
    // issuance.
    if (over_budget) return envelope_fail(kTooManyIssuances);
    if (!issued) {
        log::linef("Certificate issuance for %s failed: %s", name.c_str(),
                   issued.error().message.c_str());
        return envelope_fail("Certificate issuance failed.");
    }
    return envelope_ok("Success");
}

}  // namespace certnook::http
