#pragma once
// Waits until the name servers serve the challenge TXT records.
#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"
#include "dns/resolver_settings.h"
#include "dns/txt_record.h"

namespace certnook::dns {

class PropagationChecker {
  public:
    explicit PropagationChecker(ResolverSettings settings, QueryFn query = dns_query,
                                AddressFn lookup = lookup_address)
        : settings_(std::move(settings)), query_(std::move(query)), lookup_(std::move(lookup)) {}

    // The zone that holds `fqdn`: the owner of the first SOA found walking up its labels.
    Result<std::string> FindZone(const std::string& fqdn) const;
    // The servers to ask about `fqdn`: the configured resolvers, or the zone's NS addresses.
    Result<std::vector<ServerAddress>> ServersFor(const std::string& fqdn) const;
    // Success when every server in `servers` returns the record's value. `query_timeout`
    // (at most the 20 s default) lets a wait stop near its own time-out.
    Status Check(const TxtRecord& record, const std::vector<ServerAddress>& servers,
                 std::chrono::milliseconds query_timeout = QueryOptions{}.timeout) const;

    // Checks every record concurrently: first after one interval, then every interval, until
    // all are served; an error naming a record that is still missing once `timeout` has passed.
    Status WaitForAll(const std::vector<TxtRecord>& records, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds interval) const;

  private:
    Status WaitForOne(const TxtRecord& record, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds interval) const;

    ResolverSettings settings_;
    QueryFn query_;
    AddressFn lookup_;
};

// WaitForAll with the resolver settings of the environment (read now).
Status WaitForAll(const std::vector<TxtRecord>& records, std::chrono::milliseconds timeout,
                  std::chrono::milliseconds interval);

}  // namespace certnook::dns
