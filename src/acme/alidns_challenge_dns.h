#pragma once
// DNS-01 through Alibaba Cloud DNS: records published by the Alidns provider, their names found
// and their propagation checked by the DNS resolver side.
#include <string>
#include <vector>

#include "acme/challenge_dns.h"
#include "dns/alidns_provider.h"

namespace certnook::acme {

class AlidnsChallengeDns : public ChallengeDns {
  public:
    explicit AlidnsChallengeDns(dns::AlidnsProvider provider) : provider_(std::move(provider)) {}

    Result<std::string> ChallengeFqdn(const std::string& host) override;
    Status Present(const ChallengeRecord& record) override;
    Status CleanUp(const ChallengeRecord& record) override;
    // Waits with the provider's propagation time-out and polling interval.
    Status WaitForAll(const std::vector<ChallengeRecord>& records) override;
    // A zone of the account holds the name.
    Status CheckPublishable(const std::string& fqdn) override;

  private:
    dns::AlidnsProvider provider_;
};

}  // namespace certnook::acme
