#pragma once
// What the DNS-01 step needs from a DNS provider. The configured provider plugs in here for
// issuance; tests plug in pebble-challtestsrv.
#include <string>
#include <vector>

#include "base/result.h"
#include "dns/txt_record.h"

namespace certnook::acme {

class ChallengeDns {
  public:
    virtual ~ChallengeDns() = default;
    // The record name for a host: "_acme-challenge." + host without "*.", or where a CNAME
    // there points.
    virtual Result<std::string> ChallengeFqdn(const std::string& host) = 0;
    virtual Status Present(const dns::TxtRecord& record) = 0;
    virtual Status CleanUp(const dns::TxtRecord& record) = 0;
    // Removes a record an earlier issuance published and never removed (its process was
    // killed); none there counts as removed.
    virtual Status RemoveLeft(const dns::TxtRecord& record) { return CleanUp(record); }
    // Returns once every record is visible where the CA will look, checking them together.
    virtual Status WaitForAll(const std::vector<dns::TxtRecord>& records) = 0;
    // Whether a record could be published at `fqdn`, asked before any order is placed.
    virtual Status CheckPublishable(const std::string&) { return {}; }
};

}  // namespace certnook::acme
