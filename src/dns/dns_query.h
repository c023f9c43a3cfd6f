#pragma once
// One DNS question to chosen servers (or the system's resolvers) over c-ares.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "dns/dns_message.h"

namespace certnook::dns {

// A name server to ask: an IP literal (v4 or v6) and a port.
struct ServerAddress {
    std::string ip;
    int port = 53;
    std::string text() const;  // "1.2.3.4:53" or "[::1]:53"
};

struct QueryOptions {
    bool tcp = false;                          // every query over TCP
    bool recursion = true;                     // the RD bit; authoritative checks clear it
    std::chrono::milliseconds timeout{20000};  // the whole question, all servers together
};

// Asks `servers` in order (empty: the system's resolvers) and returns the first answer,
// whatever its response code. Fails on time-out or when no server answers.
Result<DnsMessage> dns_query(const std::vector<ServerAddress>& servers, const std::string& name,
                             uint16_t type, const QueryOptions& options);

bool is_ip_literal(const std::string& text);

// One address of a host, from the hosts file or the system's resolvers.
Result<std::string> lookup_address(const std::string& host, const QueryOptions& options);

}  // namespace certnook::dns
