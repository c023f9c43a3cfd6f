/*
 * Polls DNS until the expected TXT values are served. The free WaitForAll loads the settings and
 * builds a checker, whose own WaitForAll runs WaitForOne on one thread per record. That wait gets
 * its servers from ServersFor, which uses FindZone when none are configured, and repeats Check
 * until it succeeds, the time is up or the go-on check stops it. The threads share the settings
 * and the two query functions without a lock, so functions passed in must bear concurrent calls.
 */
#include "dns/propagation_checker.h"

#include <future>
#include <thread>

#include "base/go_on.h"
#include "base/strings.h"
#include "dns/propagation_progress.h"
#include "dns/zone_match.h"
#include "log/log.h"

namespace certnook::dns {
namespace {

// Keeps a zero interval from turning the wait into a busy loop of queries.
constexpr std::chrono::milliseconds kMinPause{50};
// Even the last check of a wait gives a server this long to answer.
constexpr std::chrono::milliseconds kMinQueryTime{1000};

std::string server_list_text(const std::vector<ServerAddress>& servers) {
    std::vector<std::string> texts;
    for (const auto& s : servers) texts.push_back(s.text());
    return join(texts, ",");
}

// A failed go-on check; its kind is kept for the caller.
Status stopped(const TxtRecord& record, const Status& why) {
    return std::unexpected(Error{strprintf("stopped waiting for the TXT record %s: %s",
                                           record.fqdn.c_str(), why.error().message.c_str()),
                                 why.error().kind});
}

}  // namespace

// Asks for the SOA of the name itself, then of each parent: for a.example.com that is
// a.example.com, example.com, com. The first name that owns a SOA ends the walk.
Result<std::string> PropagationChecker::FindZone(const std::string& fqdn) const {
    std::string name = normalize_name(fqdn);
    std::string last_error;
    for (std::string domain = name; !domain.empty();) {
        auto answer = query_({}, domain, kTypeSOA, settings_.options());
        if (!answer) {
            // A failed query does not end the walk, since a parent may still answer; the text is
            // used only if no SOA turns up.
            last_error = answer.error().message;
        } else if (answer->rcode == kRcodeNoError) {
            bool cname = false;
            for (const auto& rr : answer->answers) cname |= rr.type == kTypeCNAME;
            // A CNAME cannot sit at a zone's apex; its SOA belongs to the target's zone.
            if (!cname) {
                for (const auto& rr : answer->answers) {
                    if (rr.type == kTypeSOA && rr.name == domain) return rr.name;
                }
            }
        } else if (answer->rcode != kRcodeNxDomain) {
            // NXDOMAIN just moves the walk up, as the challenge name may not exist yet. Any other
            // error code leaves open whether the zone starts here, and going on could name a
            // parent zone instead.
            return fail(strprintf("could not find the zone of %s: %s answered for %s", name.c_str(),
                                  rcode_name(answer->rcode).c_str(), domain.c_str()));
        }
        size_t dot = domain.find('.');
        // Drops the leftmost label; a single label such as "com" becomes empty and ends the loop.
        domain = dot == std::string::npos ? "" : domain.substr(dot + 1);
    }
    if (!last_error.empty()) {
        return fail(
            strprintf("could not find the zone of %s: %s", name.c_str(), last_error.c_str()));
    }
    return fail(
        strprintf("could not find the zone of %s: no SOA record on the way up", name.c_str()));
}

Result<std::vector<ServerAddress>> PropagationChecker::ServersFor(const std::string& fqdn) const {
    if (!settings_.servers.empty()) return settings_.servers;
    auto zone = FindZone(fqdn);
    if (!zone) return std::unexpected(zone.error());
    auto answer = query_({}, *zone, kTypeNS, settings_.options());
    if (!answer) return std::unexpected(answer.error());
    std::vector<ServerEntry> names;
    for (const auto& rr : answer->answers) {
        // NS records carry host names without a port, so the DNS port is added here and
        // resolve_servers turns the names into addresses.
        if (rr.type == kTypeNS && rr.name == *zone) names.push_back(ServerEntry{rr.data, 53});
    }
    if (names.empty()) {
        return fail(strprintf("could not find the name servers of %s", zone->c_str()));
    }
    return resolve_servers(names, settings_.options(), lookup_);
}

// Asks the servers in order and stops at the first one that fails, so the error names a single
// server. An empty list would pass without any query, which is why WaitForOne calls this only once
// it has servers.
Status PropagationChecker::Check(const TxtRecord& record, const std::vector<ServerAddress>& servers,
                                 std::chrono::milliseconds query_timeout) const {
    QueryOptions options = settings_.options();
    // Can only shorten the configured limit: with 20 s configured and 5 s passed in, each query
    // gets 5 s. The limit holds per server, not for the whole round.
    options.timeout = std::min(options.timeout, query_timeout);
    // Authoritative servers are asked for their own data only; chosen resolvers may recurse.
    options.recursion = !settings_.servers.empty();
    std::string name = normalize_name(record.fqdn);
    for (const auto& server : servers) {
        // One server per query, so that an answer from one cannot hide that another still lacks
        // the record.
        auto answer = query_({server}, name, kTypeTXT, options);
        // The query's own error does not say which of the zone's servers failed.
        if (!answer) {
            return fail(
                strprintf("asking %s: %s", server.text().c_str(), answer.error().message.c_str()));
        }
        if (answer->rcode != kRcodeNoError) {
            return fail(strprintf("%s returned %s for %s", server.text().c_str(),
                                  rcode_name(answer->rcode).c_str(), name.c_str()));
        }
        // A name can hold several TXT values at once, as when a domain and its wildcard are
        // validated together, so one match is enough and other values are ignored.
        bool found = false;
        for (const auto& rr : answer->answers) {
            // The owner may be a CNAME's target when a resolver followed one for us.
            found |= rr.type == kTypeTXT && rr.data == record.value;
        }
        if (!found) {
            return fail(strprintf("%s did not return the expected TXT record [fqdn: %s, value: %s]",
                                  server.text().c_str(), name.c_str(), record.value.c_str()));
        }
    }
    return {};
}

Status PropagationChecker::WaitForOne(const TxtRecord& record, std::chrono::milliseconds timeout,
                                      std::chrono::milliseconds interval) const {
    log::infof("[%s] acme: Waiting for DNS record propagation.", record.fqdn.c_str());
    // The kMinPause floor is not applied here, so an interval of zero leads straight to the first
    // check.
    if (auto s = pause_unless_stopped(interval); !s) return stopped(record, s);
    // Taken after the first pause, so that pause does not use up the time-out.
    auto start = std::chrono::steady_clock::now();
    std::vector<ServerAddress> servers;
    std::string last_error;
    for (;;) {
        // A failed lookup is tried again in the next round instead of ending the wait; once found,
        // the servers are kept for all later rounds.
        if (servers.empty()) {
            auto found = ServersFor(record.fqdn);
            if (found) {
                servers = std::move(*found);
                log::infof("[%s] acme: Checking DNS record propagation. [nameservers=%s]",
                           record.fqdn.c_str(), server_list_text(servers).c_str());
            } else {
                last_error = found.error().message;
            }
        }
        if (!servers.empty()) {
            // A silent server must not stretch the wait far beyond its time-out.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                start + timeout - std::chrono::steady_clock::now());
            // With 300 ms left each query still gets 1000 ms; with 15 s left it gets at most 15 s.
            // A slow server lookup can even make the remainder negative, which the floor also
            // covers.
            auto ok = Check(record, servers, std::max(left, kMinQueryTime));
            if (ok) return {};
            last_error = ok.error().message;
        }
        auto pause = std::max(interval, kMinPause);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            start + timeout - std::chrono::steady_clock::now());
        // With 1.5 s left and a 2 s pause, the time-out strikes after the pause, so no next check
        // is announced.
        if (left > pause) log::info(NotYetVisibleLine(record.fqdn, last_error, pause, left));
        if (auto s = pause_unless_stopped(pause); !s) return stopped(record, s);
        // Tested only after a round and its pause, so even a zero time-out gets one attempt.
        if (std::chrono::steady_clock::now() - start >= timeout) {
            return fail(strprintf("propagation of the TXT record %s timed out: last error: %s",
                                  record.fqdn.c_str(), last_error.c_str()));
        }
    }
}

Status PropagationChecker::WaitForAll(const std::vector<TxtRecord>& records,
                                      std::chrono::milliseconds timeout,
                                      std::chrono::milliseconds interval) const {
    std::vector<std::future<Status>> waits;
    waits.reserve(records.size());
    // Each wait runs on a thread of its own and heeds the caller's go-on checks.
    GoOnCheck go_on = current_go_on();
    for (const auto& r : records) {
        // The async policy forces real threads; a deferred task would run only at get(), one wait
        // after another. Capturing r by reference is sound because every future is waited for
        // before this method returns.
        waits.push_back(std::async(std::launch::async, [this, &r, timeout, interval, go_on] {
            GoOnScope scope(go_on);
            return WaitForOne(r, timeout, interval);
        }));
    }
    Status result;
    // Collects every wait even after a failure, so the call lasts as long as the slowest one. The
    // error kept is the first in record order, not in time: if the third record fails before the
    // second, the second's error is returned.
    for (auto& w : waits) {
        Status s = w.get();
        if (!s && result) result = std::move(s);
    }
    return result;
}

Status WaitForAll(const std::vector<TxtRecord>& records, std::chrono::milliseconds timeout,
                  std::chrono::milliseconds interval) {
    auto settings = LoadResolverSettings();
    if (!settings) return std::unexpected(settings.error());
    // The temporary checker lives until the member call returns, and by then all threads using it
    // have ended.
    return PropagationChecker(std::move(*settings)).WaitForAll(records, timeout, interval);
}

}  // namespace certnook::dns
