#pragma once
// Where the DNS-01 TXT record of a host name goes.
#include <string>

#include "base/result.h"
#include "dns/resolver_settings.h"

namespace certnook::dns {

// "_acme-challenge." + host (without a leading "*."), or the end of the CNAME chain found there
// unless CERTNOOK_DISABLE_CNAME_SUPPORT is true. Lookups go to CERTNOOK_DNS_RESOLVERS or the
// system's resolvers; a failed lookup leaves the name as it is.
Result<std::string> challenge_fqdn(const std::string& host);

// The same with explicit settings and query function (tests).
Result<std::string> challenge_fqdn(const std::string& host, const ResolverSettings& settings,
                                   const QueryFn& query = dns_query);

// Follows CNAME records from `name` (at most a few hops, stopping at a loop).
std::string follow_cname(const std::string& name, const ResolverSettings& settings,
                         const QueryFn& query = dns_query);

}  // namespace certnook::dns
