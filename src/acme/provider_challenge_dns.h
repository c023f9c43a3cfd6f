#pragma once
// DNS-01 through a DNS provider's API: records published by the provider chosen in the
// configuration, their names found and their propagation checked by the DNS resolver side.
#include <memory>
#include <string>
#include <vector>

#include "acme/challenge_dns.h"
#include "dns/dns_provider.h"

namespace certnook::acme {

class ProviderChallengeDns : public ChallengeDns {
  public:
    explicit ProviderChallengeDns(std::unique_ptr<dns::DnsProvider> provider)
        : provider_(std::move(provider)) {}

    Result<std::string> ChallengeFqdn(const std::string& host) override;
    Status Present(const dns::TxtRecord& record) override;
    Status CleanUp(const dns::TxtRecord& record) override;
    Status RemoveLeft(const dns::TxtRecord& record) override;
    // Waits with the provider's propagation time-out and polling interval.
    Status WaitForAll(const std::vector<dns::TxtRecord>& records) override;
    // A zone of the account holds the name.
    Status CheckPublishable(const std::string& fqdn) override;

  private:
    std::unique_ptr<dns::DnsProvider> provider_;
};

}  // namespace certnook::acme
