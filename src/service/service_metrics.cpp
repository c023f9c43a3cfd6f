/*
 * Feeds two metric registries and joins them into one page. Counts holds the series that
 * accumulate: IssuanceEnded and ApiAnswered add to it, and MeasuredIssuance wraps an issuing
 * function so that each call that returns reports itself to IssuanceEnded. That method also passes
 * the attempt to the shared service status, from which Page takes due times and last attempts.
 * Page fills a second registry that lives for one call, then serializes the collected counts
 * followed by these gauges.
 */
#include "service/service_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <map>
#include <sstream>

#include "acme/problem_types.h"
#include "platform/fs.h"
#include "store/cert_info.h"
#include "store/entry_files.h"
#include "store/revoked_record.h"
#include "store/store_path.h"
#include "x509/cert_time.h"

#ifndef CERTNOOK_VERSION
// Fallback for a build that defines no version; it ends up as the version label of
// certnook_build_info.
#define CERTNOOK_VERSION "unknown"
#endif

namespace certnook::service {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

double unix_seconds(std::chrono::sys_seconds t) {
    return static_cast<double>(t.time_since_epoch().count());
}

// system_clock ticks can be finer than a second, and the conversion to a double duration keeps
// that fraction.
double unix_seconds(ServiceMetrics::Clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Maps an outcome to one of three label values, which keeps the number of series per entry small.
// An error kind other than the CA's rate limit counts as a plain failure.
const char* result_of(const Status& outcome) {
    if (outcome) return "success";
    return outcome.error().kind == acme::kRateLimited ? "rate_limited" : "failure";
}

// The entry's not-after from its info.json, quietly: a scrape logs nothing, the renewal loop
// reports broken entries.
std::optional<std::chrono::sys_seconds> stored_not_after(const store::CertStore& store,
                                                          const std::string& name) {
    // Names come from the configuration, so this one is checked before it is used to lock or read
    // anything in the store.
    if (!store::readable_entry_name(name)) return std::nullopt;
    // Held until the function returns, so the record is read under it.
    auto reader = store.lock_for_read(name);
    auto text = store.ReadRecord(name, store::kInfoFile);
    // The result is nested two deep and either level can be empty; both are tested before the
    // double dereference below.
    if (!text || !*text) return std::nullopt;
    store::CertInfo info;
    // A record that decodes but has no real end time gives no value, so the page shows no expiry
    // for it instead of a meaningless date.
    if (!store::decode_cert_info(**text, info) || info.Info.NotAfter == x509::kZeroTime)
        return std::nullopt;
    return info.Info.NotAfter;
}

}  // namespace

// The registry must stay the first member: the references below are initialized by registering in
// it, and it owns what they refer to.
struct ServiceMetrics::Counts {
    prometheus::Registry registry;
    prometheus::Family<prometheus::Counter>& issuances =
        BuildCounter()
            .Name("certnook_issuances_total")
            .Help("Issuances that reached the CA since the start, by entry and result")
            .Register(registry);
    // One series without labels. Bounds are inclusive and the page shows them cumulatively: an
    // issuance of 45 seconds counts in the 60 bucket and each larger one, one of 700 seconds only
    // in the implicit +Inf bucket.
    prometheus::Histogram& durations =
        BuildHistogram()
            .Name("certnook_issuance_duration_seconds")
            .Help("How long issuances took, from the first request to the saved certificate")
            .Register(registry)
            .Add({}, prometheus::Histogram::BucketBoundaries{1, 2, 5, 10, 20, 30, 60, 120, 300,
                                                             600});
    prometheus::Family<prometheus::Counter>& requests =
        BuildCounter()
            .Name("certnook_api_requests_total")
            .Help("Requests the certificate API answered, by route, HTTP status, outcome and "
                  "client (-: unsigned)")
            .Register(registry);

    // The information is in the label, so the value stays at 1 and no reference to the gauge is
    // kept.
    Counts() {
        BuildGauge()
            .Name("certnook_build_info")
            .Help("The running build")
            .Register(registry)
            .Add({{"version", CERTNOOK_VERSION}})
            .Set(1);
    }
};

ServiceMetrics::ServiceMetrics(Sources sources)
    : sources_(std::move(sources)), counts_(std::make_unique<Counts>()) {}

// Defined here because Counts is incomplete in the header, and unique_ptr needs the full type to
// delete it.
ServiceMetrics::~ServiceMetrics() = default;

void ServiceMetrics::IssuanceEnded(const std::string& name, const Status& outcome,
                                   std::chrono::duration<double> took, Clock::time_point at) {
    // Add returns the existing counter when the labels were used before, so repeated results
    // accumulate in one series.
    counts_->issuances.Add({{"entry", name}, {"result", result_of(outcome)}}).Increment();
    counts_->durations.Observe(took.count());
    // The status gets only success or not: a rate-limited end, counted under its own result above,
    // is a failed attempt here.
    sources_.status.Attempted(name, outcome.has_value(), at);
}

void ServiceMetrics::ApiAnswered(std::string_view route, int status, bool failed,
                                 std::string_view client) {
    // The API answers its failures (a bad token, an unknown name) with HTTP 200 and code 500
    // inside: the outcome tells them from successes.
    const char* outcome = failed || status >= 400 ? "failure" : "success";
    // An empty client becomes "-", the same label as the default argument, so both land in one
    // series. For example, status 404 with failed false and no client counts under code 404,
    // outcome failure, client "-".
    counts_->requests
        .Add({{"route", std::string(route)}, {"code", std::to_string(status)},
              {"outcome", outcome}, {"client", std::string(client.empty() ? "-" : client)}})
        .Increment();
}

std::string ServiceMetrics::Page(Clock::time_point now) const {
    // The family references below point into this registry, so it has to live until Collect has
    // read their values.
    prometheus::Registry scrape;
    auto& not_after = BuildGauge()
                          .Name("certnook_certificate_not_after_seconds")
                          .Help("When the entry's stored certificate expires (Unix seconds)")
                          .Register(scrape);
    auto& next = BuildGauge()
                     .Name("certnook_renewal_next_seconds")
                     .Help("When the renewal loop next renews the entry (Unix seconds; known "
                           "from its first look on)")
                     .Register(scrape);
    auto& held = BuildGauge()
                     .Name("certnook_rate_limit_hold_until_seconds")
                     .Help("Until when the CA's rate limit holds the entry's issuances (Unix "
                           "seconds; 0: no hold)")
                     .Register(scrape);
    auto& last_ok = BuildGauge()
                        .Name("certnook_last_issuance_success")
                        .Help("Whether the entry's last issuance since the start succeeded (1) "
                              "or failed (0)")
                        .Register(scrape);
    auto& last_at = BuildGauge()
                        .Name("certnook_last_issuance_timestamp_seconds")
                        .Help("When the entry's last issuance since the start ended (Unix "
                              "seconds)")
                        .Register(scrape);
    auto& revoked = BuildGauge()
                        .Name("certnook_certificate_revoked_seconds")
                        .Help(
                            "When the entry's stored certificate was revoked at the CA (Unix "
                            "seconds; 0: not revoked)")
                        .Register(scrape);
    auto& look = BuildGauge()
                     .Name("certnook_renewal_last_look_seconds")
                     .Help("When the renewal loop last looked at the store (Unix seconds; 0: "
                           "not yet)")
                     .Register(scrape);

    // One copy taken before the loop, so the due time and last attempt of an entry come from the
    // same moment.
    const auto entries = sources_.status.entries();
    // If a name is configured twice, the second pass gets the same gauges and sets them again,
    // which adds no second sample.
    for (const config::Domain& domain : sources_.domains()) {
        const prometheus::Labels entry{{"entry", domain.Name}};
        // An entry without a readable certificate gets neither the expiry nor the revocation
        // sample; a 0 for revocation therefore implies a stored certificate.
        if (auto end = stored_not_after(sources_.store, domain.Name)) {
            not_after.Add(entry).Set(unix_seconds(*end));
            // Until a new certificate is saved, the one served stays revoked.
            auto revocation = store::CurrentRevocation(sources_.store, domain.Name);
            revoked.Add(entry).Set(revocation ? unix_seconds(revocation->revoked_at) : 0);
        }
        // Set before the status lookup, whose continue would otherwise drop the hold of an entry
        // the status does not know yet.
        auto until = sources_.backoff.HeldUntil(domain.Name, now);
        held.Add(entry).Set(until ? unix_seconds(*until) : 0);
        auto known = entries.find(domain.Name);
        if (known == entries.end()) continue;
        if (known->second.due_at) next.Add(entry).Set(unix_seconds(*known->second.due_at));
        // Independent of the due time: an entry can have either one without the other.
        if (const auto& attempt = known->second.last) {
            last_ok.Add(entry).Set(attempt->ok ? 1 : 0);
            last_at.Add(entry).Set(unix_seconds(attempt->at));
        }
    }
    auto at = sources_.status.last_look();
    look.Add({}).Set(at ? unix_seconds(*at) : 0);

    if (sources_.inventory) {
        auto& seen = BuildGauge()
                         .Name("certnook_client_last_seen_timestamp_seconds")
                         .Help("When the API client last made a verified request (Unix seconds)")
                         .Register(scrape);
        auto& stale = BuildGauge()
                          .Name("certnook_client_stale")
                          .Help("Whether the client has not fetched the entry's current "
                                "certificate within CERTNOOK_CLIENT_STALE_AFTER of its save (1) "
                                "or holds it (0); only entries the client has fetched")
                          .Register(scrape);
        // Holding the shared pointer keeps this client set alive through the loop. A null set
        // means two things below: without a clients function no client is filtered out, with one
        // that returned null all are.
        const auto known = sources_.clients ? sources_.clients() : nullptr;
        const auto seconds_now = std::chrono::floor<std::chrono::seconds>(now);
        // Empty results are stored too, so an entry with no current certificate is also looked up
        // once, however many clients fetched it.
        std::map<std::string, std::optional<clients::CurrentCert>> certs;  // read once per scrape
        for (const auto& [client, inventory] : sources_.inventory->snapshot()) {
            // A removed client leaves the page with its record.
            if (sources_.clients && (!known || !known->find(client))) continue;
            // Set before the entries are walked, so a client with no recorded fetch still shows
            // when it was last seen.
            seen.Add({{"client", client}}).Set(unix_seconds(inventory.last_seen));
            for (const auto& [entry, sighting] : inventory.entries) {
                auto it = certs.find(entry);
                if (it == certs.end())
                    it = certs.emplace(entry, clients::current_cert(sources_.store, entry)).first;
                // With no current certificate to compare against, the pair gets no sample, neither
                // stale nor up to date.
                if (!it->second) continue;
                const bool behind =
                    clients::stale(sighting, it->second->serial, it->second->saved_at,
                                   sources_.stale_after, seconds_now);
                stale.Add({{"client", client}, {"entry", entry}}).Set(behind ? 1 : 0);
            }
        }
    }

    // The two lists are joined without merging, so a metric name may be registered in only one of
    // the registries; otherwise its family would appear twice on the page.
    std::vector<prometheus::MetricFamily> families = counts_->registry.Collect();
    for (auto& family : scrape.Collect()) families.push_back(std::move(family));
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return out.str();
}

// The returned function keeps a reference to metrics, which must outlive it, but owns issue and
// now. The status is passed through unchanged.
IssueFn MeasuredIssuance(IssueFn issue, ServiceMetrics& metrics,
                         std::function<ServiceMetrics::Clock::time_point()> now) {
    return [issue = std::move(issue), &metrics, now = std::move(now)](
               const config::Domain& domain) -> Status {
        // The duration uses the steady clock, so setting the system time during an issuance cannot
        // distort it: with a wall clock put back 60 seconds, a run of 40 would measure as -20. The
        // injected now supplies only the end's timestamp.
        const auto start = std::chrono::steady_clock::now();
        Status issued = issue(domain);
        metrics.IssuanceEnded(domain.Name, issued,
                              std::chrono::steady_clock::now() - start, now());
        return issued;
    };
}

}  // namespace certnook::service
