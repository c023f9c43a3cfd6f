/*
 * Works out the name that holds a host's DNS-01 TXT record. challenge_fqdn cleans and checks the
 * host, adds the challenge label and, if the settings allow, lets follow_cname walk to the end of
 * the alias chain.
 */
#include "dns/challenge_name.h"

#include <set>

#include "base/strings.h"
#include "dns/zone_match.h"

namespace certnook::dns {
namespace {
constexpr int kMaxCnameHops = 16;
}

std::string follow_cname(const std::string& name, const ResolverSettings& settings,
                         const QueryFn& query) {
    std::string current = normalize_name(name);
    std::set<std::string> seen{current};
    for (int hop = 0; hop < kMaxCnameHops; ++hop) {
        auto answer = query(settings.servers, current, kTypeCNAME, settings.options());
        // A failed lookup ends the walk without an error, and the last name reached is returned.
        if (!answer || answer->rcode != kRcodeNoError) break;
        std::string next;
        for (const auto& rr : answer->answers) {
            if (rr.type == kTypeCNAME && rr.name == current) next = rr.data;
        }
        // The set stops loops: with a pointing to b and b back to a, the second insert of a fails
        // and b is returned.
        if (next.empty() || !seen.insert(next).second) break;
        current = next;
    }
    return current;
}

Result<std::string> challenge_fqdn(const std::string& host, const ResolverSettings& settings,
                                   const QueryFn& query) {
    std::string name = normalize_name(host);
    // Only one leading wildcard is removed, so "*.example.com" passes as "example.com" but
    // "*.*.example.com" is rejected below.
    if (name.starts_with("*.")) name.erase(0, 2);
    if (name.empty() || name.starts_with(".") || name.find("..") != std::string::npos ||
        name.find('*') != std::string::npos) {
        return fail(strprintf("bad host name \"%s\"", host.c_str()));
    }
    std::string fqdn = "_acme-challenge." + name;
    if (!settings.follow_cname) return fqdn;
    return follow_cname(fqdn, settings, query);
}

Result<std::string> challenge_fqdn(const std::string& host) {
    auto settings = LoadResolverSettings();
    if (!settings) return std::unexpected(settings.error());
    return challenge_fqdn(host, *settings);
}

}  // namespace certnook::dns
