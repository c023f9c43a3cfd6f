#include "acme/provider_challenge_dns.h"

#include "dns/challenge_name.h"
#include "dns/propagation_checker.h"

namespace certnook::acme {

Result<std::string> ProviderChallengeDns::ChallengeFqdn(const std::string& host) {
    return dns::challenge_fqdn(host);
}

Status ProviderChallengeDns::CheckPublishable(const std::string& fqdn) {
    auto zone = provider_->FindZone(fqdn);
    if (!zone) return std::unexpected(zone.error());
    return {};
}

Status ProviderChallengeDns::Present(const ChallengeRecord& record) {
    return provider_->Present(record.fqdn, record.value);
}

Status ProviderChallengeDns::CleanUp(const ChallengeRecord& record) {
    return provider_->CleanUp(record.fqdn, record.value);
}

Status ProviderChallengeDns::WaitForAll(const std::vector<ChallengeRecord>& records) {
    std::vector<dns::TxtRecord> txt;
    txt.reserve(records.size());
    for (const auto& r : records) txt.push_back(dns::TxtRecord{r.fqdn, r.value});
    const auto& s = provider_->settings();
    return dns::WaitForAll(txt, s.propagation_timeout, s.polling_interval);
}

}  // namespace certnook::acme
