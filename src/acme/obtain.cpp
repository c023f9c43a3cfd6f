/*
 * Takes a list of hosts through one ACME order to a certificate and its key. ObtainCertificate()
 * converts the names, places the order, lets solve_dns01() answer the challenges, waits until the
 * order is ready, finalizes it with a CSR, waits again and downloads the chain. A step that fails
 * ends the run and hands its error to the caller, except for a refused "replaces", which is
 * retried, and a failed record cleanup, which is logged. Status polling is bounded by steady-clock
 * deadlines, and go-on checks can stop the run between steps and during pauses.
 */
#include "acme/obtain.h"

#include <algorithm>
#include <future>
#include <thread>

#include "acme/csr.h"
#include "acme/names.h"
#include "acme/problem_types.h"
#include "base/go_on.h"
#include "base/strings.h"
#include "crypto/rsa_keys.h"
#include "log/log.h"

namespace certnook::acme {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kCertificateKeyBits = 2048;

// One authorization still to be validated: authz_url is polled for the status, challenge_url is
// where the answer goes, and record is kept whole so that CleanUp() gets the same name and value
// as Present().
struct PendingChallenge {
    std::string host;
    std::string authz_url;
    std::string challenge_url;
    dns::TxtRecord record;
};

// Sleeps for the server's Retry-After (or `fallback`), never past `deadline`; a failed go-on
// check ends it at once.
Status pause(const AcmeClient& client, milliseconds fallback, Clock::time_point deadline) {
    // A wait below the fallback is raised to it, then cut to the time left: with a 500 ms
    // fallback, a server wait of 5 s and 2 s left, the pause is 2 s. Once the deadline has passed,
    // left is negative; the inner max turns it into 0, because std::clamp is undefined when its
    // upper bound lies below its lower one.
    auto wait = std::max(client.retry_after(fallback), fallback);
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return pause_unless_stopped(std::clamp(wait, milliseconds(0), std::max(left, milliseconds(0))));
}

// A failed go-on check, said where it stopped the issuance; its kind is kept for the caller.
Status stopped(const std::string& where, const Status& why) {
    return std::unexpected(Error{"acme: stopped " + where + ": " + why.error().message,
                                 why.error().kind});
}

// The go-on checks before a step, with the step named in the failure.
Status may_go_on_to(const char* step) {
    auto s = may_go_on();
    if (!s) return stopped(std::string("before ") + step, s);
    return s;
}

// The first challenge that carries an error supplies the text; without one, the bare status is all
// there is to report.
std::string authorization_failure(const Authorization& a) {
    for (const auto& c : a.challenges) {
        if (c.error) return strprintf("[%s] %s", a.host.c_str(), problem_text(*c.error).c_str());
    }
    return strprintf("[%s] authorization is %s", a.host.c_str(), a.status.c_str());
}

// The authorizations that still need a challenge answered, with their DNS-01 records.
Result<std::vector<PendingChallenge>> collect_challenges(AcmeClient& client, ChallengeDns& dns,
                                                         const std::vector<std::string>& urls) {
    std::vector<PendingChallenge> pending;
    const std::string thumbprint = client.key().thumbprint();
    for (const auto& url : urls) {
        auto authz = client.GetAuthorization(url);
        if (!authz) return std::unexpected(authz.error());
        if (authz->status == "valid") {
            log::infof("[%s] acme: authorization already valid; skipping challenge",
                       authz->host.c_str());
            continue;
        }
        // An authorization in another state, such as "invalid" or "expired", can no longer be
        // answered, so the issuance fails here before a record is published.
        if (authz->status != "pending")
            return fail(strprintf("acme: %s", authorization_failure(*authz).c_str()));
        const Challenge* ch = authz->find("dns-01");
        if (!ch)
            return fail(strprintf("acme: [%s] no dns-01 challenge offered", authz->host.c_str()));
        auto fqdn = dns.ChallengeFqdn(authz->host);
        if (!fqdn) return std::unexpected(fqdn.error());
        // The value ties the challenge's token to the account key through its thumbprint. A host
        // and its wildcard have separate authorizations, so two entries may share a record name
        // and differ in value.
        pending.push_back(PendingChallenge{
            authz->host, url, ch->url, dns::TxtRecord{*fqdn, dns01_value(ch->token, thumbprint)}});
    }
    return pending;
}

// Polls every pending authorization in rounds until none is pending; all failures are named.
Status await_authorizations(AcmeClient& client, std::vector<PendingChallenge> pending,
                            const ObtainTiming& timing) {
    const auto deadline = Clock::now() + timing.authz_timeout;
    std::vector<std::string> failures;
    bool invalid = false;  // the CA refused a validation (not only a time-out here)
    while (!pending.empty()) {
        for (auto it = pending.begin(); it != pending.end();) {
            auto authz = client.GetAuthorization(it->authz_url);
            // A request that fails ends the polling at once, whereas a failed authorization is
            // collected so that the others still run to their end.
            if (!authz) return std::unexpected(authz.error());
            if (authz->status == "valid") {
                log::infof("[%s] The server validated our request", it->host.c_str());
                it = pending.erase(it);
            } else if (authz->status == "pending" || authz->status == "processing") {
                ++it;
            } else {
                // Only the status "invalid" sets the flag; a time-out or a state such as "expired"
                // is reported as a failure without it.
                invalid = invalid || authz->status == "invalid";
                failures.push_back(authorization_failure(*authz));
                it = pending.erase(it);
            }
        }
        if (pending.empty()) break;
        // The deadline is tested after a full round, so each authorization is asked at least once,
        // and once more after a pause that was cut short by the deadline.
        if (Clock::now() >= deadline) {
            for (const auto& p : pending)
                failures.push_back(
                    strprintf("[%s] validation did not finish in time", p.host.c_str()));
            break;
        }
        if (auto s = pause(client, timing.authz_poll, deadline); !s)
            return stopped("waiting for validation", s);
    }
    if (failures.empty()) return {};
    Status failed = fail("acme: error: one or more domains had a problem: " + join(failures, "; "));
    // The separate kind lets a caller tell a validation the CA refused from one that merely ran
    // out of time.
    if (invalid) failed.error().kind = kAuthorizationInvalid;
    return failed;
}

// Publishes every record, waits for them together, answers every challenge and polls the
// authorizations together. The published records are removed however it ends.
Status solve_dns01(AcmeClient& client, ChallengeDns& dns, const std::vector<std::string>& urls,
                   const ObtainTiming& timing) {
    auto pending = collect_challenges(client, dns, urls);
    if (!pending) return std::unexpected(pending.error());
    if (pending->empty()) return {};

    // These pointers lead into *pending, which must not change before the cleanup loop is done.
    // await_authorizations() erases entries as it goes and therefore takes its list by value.
    std::vector<const PendingChallenge*> published;
    // Running the steps in a lambda makes each early return land at the cleanup below instead of
    // leaving the function.
    auto run = [&]() -> Status {
        for (const auto& p : *pending) {
            if (auto s = may_go_on_to("publishing a challenge record"); !s) return s;
            log::infof("[%s] acme: Preparing to solve DNS-01", p.host.c_str());
            if (auto s = dns.Present(p.record); !s) return s;
            published.push_back(&p);
        }
        std::vector<dns::TxtRecord> records;
        for (const auto& p : *pending) records.push_back(p.record);
        log::infof("acme: Waiting for DNS record propagation of %zu record(s)", records.size());
        // The CA may look the records up as soon as a challenge is answered, and a failed
        // validation makes the authorization invalid for good. So no challenge is answered until
        // the wait for all records has succeeded.
        if (auto s = dns.WaitForAll(records); !s) return s;
        if (auto s = may_go_on_to("answering the challenges"); !s) return s;
        for (const auto& p : *pending) {
            log::infof("[%s] acme: Trying to solve DNS-01", p.host.c_str());
            if (auto s = client.RespondChallenge(p.challenge_url); !s) return s;
        }
        return await_authorizations(client, *pending, timing);
    };
    Status result = run();
    for (const PendingChallenge* p : published) {
        // Cleanup has no go-on check, so it also runs after a stop. A failure here is only logged
        // and the outcome of the validation stands.
        if (auto s = dns.CleanUp(p->record); !s)
            log::infof("[%s] acme: cleaning up failed: %s", p->host.c_str(),
                       s.error().message.c_str());
    }
    return result;
}

// Polls the order while it is "pending" or "processing", within `timeout`.
Result<Order> await_order(AcmeClient& client, Order order, milliseconds interval,
                          milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (order.status == "pending" || order.status == "processing") {
        if (Clock::now() >= deadline)
            return fail(strprintf("acme: order %s still %s after %lld ms", order.url.c_str(),
                                  order.status.c_str(), static_cast<long long>(timeout.count())));
        if (auto s = pause(client, interval, deadline); !s)
            return std::unexpected(stopped("waiting for order " + order.url, s).error());
        auto next = client.GetOrder(order.url);
        if (!next) return std::unexpected(next.error());
        order = std::move(*next);
    }
    // Only "invalid" is an error here. Other final states go back to the caller, which checks for
    // the one it needs: "ready" before finalizing, "valid" after.
    if (order.status == "invalid") {
        std::string why = order.error ? problem_text(*order.error) : "no reason given";
        return fail(strprintf("acme: order %s is invalid: %s", order.url.c_str(), why.c_str()));
    }
    return order;
}

// A CA may refuse to let this order replace the stored certificate (already replaced, issued
// elsewhere, not this account's): the renewal still has to happen, just without the link.
Result<Order> place_order(AcmeClient& client, const std::vector<std::string>& names,
                          OrderOptions options) {
    auto order = client.NewOrder(names, options);
    // The second attempt is made only if "replaces" was sent and the refusal concerns it; other
    // errors go back unchanged.
    if (order || options.replaces.empty() || !refuses_replaces(order.error())) return order;
    log::infof("acme: the CA refused the order as the renewal of %s (%s); ordering again "
               "without \"replaces\"",
               options.replaces.c_str(), order.error().message.c_str());
    options.replaces.clear();
    return client.NewOrder(names, options);
}

}  // namespace

Result<store::IssuedCert> ObtainCertificate(AcmeClient& client, ChallengeDns& dns,
                                            const std::vector<std::string>& hosts,
                                            const OrderOptions& options,
                                            const ObtainTiming& timing) {
    // On success the list holds at least one name, which the uses of (*names)[0] below rely on.
    auto names = order_names(hosts);
    if (!names) return std::unexpected(names.error());
    // The certificate key (RSA generation takes a good part of a second on a small machine)
    // is made while the order and the challenges take their course.
    auto key_maker =
        std::async(std::launch::async, [] { return crypto::generate_rsa_key(kCertificateKeyBits); });
    log::infof("[%s] acme: Obtaining bundled SAN certificate", join(*names, ", ").c_str());

    // From here on, an early return still waits for the key: the future returned by std::async
    // blocks in its destructor until the task has ended.
    if (auto s = may_go_on_to("placing the order"); !s) return std::unexpected(s.error());
    auto order = place_order(client, *names, options);
    if (!order) return std::unexpected(order.error());
    log::infof("acme: order %s created with %zu authorization(s)", order->url.c_str(),
               order->authorizations.size());
    if (auto s = solve_dns01(client, dns, order->authorizations, timing); !s)
        return std::unexpected(s.error());
    // The order is fetched again because the copy from its creation predates the validations.
    auto current = client.GetOrder(order->url);
    if (!current) return std::unexpected(current.error());
    auto ready = await_order(client, std::move(*current), timing.authz_poll, timing.authz_timeout);
    if (!ready) return std::unexpected(ready.error());
    if (ready->status != "ready")
        return fail(strprintf("acme: order %s is %s, not ready", ready->url.c_str(),
                              ready->status.c_str()));

    // Waits if the key is not finished yet. get() may be called only once on a future, so key is
    // held until its PEM form is written below.
    auto key = key_maker.get();
    if (!key) return std::unexpected(key.error());
    // The CSR is built from the same converted names as the order, since the CA rejects a CSR
    // whose names differ from the order's.
    auto csr = make_csr_der(key->get(), *names);
    if (!csr) return std::unexpected(csr.error());
    log::infof("[%s] acme: Validations succeeded; requesting certificates", (*names)[0].c_str());
    // Last check before the CA is asked to issue; after this, only the pauses between polls can
    // stop the run.
    if (auto s = may_go_on_to("finalizing the order"); !s) return std::unexpected(s.error());
    auto finalized = client.Finalize(*ready, *csr);
    if (!finalized) return std::unexpected(finalized.error());
    auto done = await_order(client, std::move(*finalized), timing.cert_poll, timing.cert_timeout);
    if (!done) return std::unexpected(done.error());
    if (done->status != "valid" || done->certificate.empty())
        return fail(strprintf("acme: order %s is %s without a certificate", done->url.c_str(),
                              done->status.c_str()));

    auto chain = client.DownloadCertificate(done->certificate);
    if (!chain) return std::unexpected(chain.error());
    // Only the issuer part is taken from the split; the chain itself is stored whole, as
    // downloaded.
    auto parts = split_chain(*chain);
    if (!parts) return std::unexpected(parts.error());
    auto key_pem = crypto::rsa_private_pkcs1_pem(key->get());
    if (!key_pem) return std::unexpected(key_pem.error());
    log::infof("[%s] Server responded with a certificate.", (*names)[0].c_str());
    // ACME has one certificate URL: it is also the stable one.
    return store::IssuedCert{(*names)[0],         done->certificate, done->certificate,
                             std::move(*key_pem), std::move(*chain), std::move(parts->issuer_pem)};
}

}  // namespace certnook::acme
