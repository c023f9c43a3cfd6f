#pragma once
// How challenge checks reach DNS: CERTNOOK_DNS_RESOLVERS, CERTNOOK_DNS_TCP_ONLY,
// CERTNOOK_DISABLE_CNAME_SUPPORT (each also in the "_FILE" form).
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "dns/dns_query.h"

namespace certnook::dns {

// A name server as written by the user: a host name or IP literal, and a port.
struct ServerEntry {
    std::string host;
    int port = 53;
};

// "a,b:5353,[::1]:53,::1"; blanks around entries are ignored. Fails on a bad port or bracket.
Result<std::vector<ServerEntry>> parse_server_list(const std::string& text);

using QueryFn = std::function<Result<DnsMessage>(
    const std::vector<ServerAddress>&, const std::string&, uint16_t, const QueryOptions&)>;

using AddressFn = std::function<Result<std::string>(const std::string&, const QueryOptions&)>;

// IP literals as they are; host names looked up through the hosts file and system resolvers.
Result<std::vector<ServerAddress>> resolve_servers(const std::vector<ServerEntry>& entries,
                                                   const QueryOptions& options,
                                                   const AddressFn& lookup = lookup_address);

struct ResolverSettings {
    std::vector<ServerAddress> servers;  // empty: discover the authoritative servers
    bool tcp_only = false;
    bool follow_cname = true;
    QueryOptions options() const;  // recursive, TCP as set, 20 s per query
};

// Reads the environment now; fails when CERTNOOK_DNS_RESOLVERS cannot be used.
Result<ResolverSettings> LoadResolverSettings();

}  // namespace certnook::dns
