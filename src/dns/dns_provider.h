#pragma once
// What every DNS provider offers issuance: the zone that holds a name, publishing and removing
// a challenge TXT record, and its own propagation settings.
#include <string>

#include "base/result.h"
#include "dns/provider_settings.h"
#include "dns/txt_record.h"
#include "dns/zone_match.h"

namespace certnook::dns {

class DnsProvider {
  public:
    virtual ~DnsProvider() = default;

    // The longest zone of the account that holds `fqdn`; fails naming the host when none does.
    virtual Result<ZoneMatch> FindZone(const std::string& fqdn) = 0;
    // Adds the TXT record.
    virtual Status Present(const TxtRecord& record) = 0;
    // Removes the record Present added for the same name and value.
    virtual Status CleanUp(const TxtRecord& record) = 0;
    // Removes a record of this name and value that an earlier process published and did not
    // remove (it was killed mid-issuance); none there counts as removed.
    virtual Status RemoveLeft(const TxtRecord& record) = 0;
    virtual const ProviderSettings& settings() const = 0;
};

}  // namespace certnook::dns
