/*
 * Carries out DNS-01 by handing publishing and removal to the configured provider, while the
 * challenge name and the propagation wait come from the dns functions.
 */
#include "acme/provider_challenge_dns.h"

#include "dns/challenge_name.h"
#include "dns/propagation_checker.h"

namespace certnook::acme {

Result<std::string> ProviderChallengeDns::ChallengeFqdn(const std::string& host) {
    return dns::challenge_fqdn(host);
}

Status ProviderChallengeDns::CheckPublishable(const std::string& fqdn) {
    // Only whether the lookup succeeds matters; the zone is dropped and nothing is published.
    auto zone = provider_->FindZone(fqdn);
    if (!zone) return std::unexpected(zone.error());
    return {};
}

Status ProviderChallengeDns::Present(const dns::TxtRecord& record) {
    return provider_->Present(record);
}

Status ProviderChallengeDns::CleanUp(const dns::TxtRecord& record) {
    return provider_->CleanUp(record);
}

Status ProviderChallengeDns::RemoveLeft(const dns::TxtRecord& record) {
    return provider_->RemoveLeft(record);
}

Status ProviderChallengeDns::WaitForAll(const std::vector<dns::TxtRecord>& records) {
    // Both limits come from the provider's settings, so the wait follows the provider in use.
    const auto& s = provider_->settings();
    return dns::WaitForAll(records, s.propagation_timeout, s.polling_interval);
}

}  // namespace certnook::acme
