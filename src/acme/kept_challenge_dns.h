#pragma once
// DNS-01 through another ChallengeDns that keeps, in the entry's record of the store
// (store/published_records.h), which challenge records are published and not yet removed: a
// process killed mid-issuance leaves the record for `certnook list` to show and for the next
// issuance of the entry to act on.
#include <atomic>
#include <string>
#include <vector>

#include "acme/challenge_dns.h"
#include "store/cert_store.h"
#include "store/published_records.h"

namespace certnook::acme {

class KeptChallengeDns : public ChallengeDns {
  public:
    KeptChallengeDns(ChallengeDns& inner, const store::CertStore& store, std::string name)
        : inner_(inner), store_(store), name_(std::move(name)) {}

    // Removes the records an earlier issuance of the entry left behind, as its record names
    // them; those that cannot be removed stay named there, and the failure says which.
    Status RemoveLeftBehind();

    Result<std::string> ChallengeFqdn(const std::string& host) override {
        return inner_.ChallengeFqdn(host);
    }
    // Named in the store's record before it is published.
    Status Present(const dns::TxtRecord& record) override;
    // Dropped from the store's record once removed.
    Status CleanUp(const dns::TxtRecord& record) override;
    Status RemoveLeft(const dns::TxtRecord& record) override { return inner_.RemoveLeft(record); }
    Status WaitForAll(const std::vector<dns::TxtRecord>& records) override {
        return inner_.WaitForAll(records);
    }
    Status CheckPublishable(const std::string& fqdn) override {
        return inner_.CheckPublishable(fqdn);
    }

    // Records published by any issuance of this process and not yet removed.
    static int outstanding() { return outstanding_.load(); }
    // Records published by any issuance of this process.
    static int published() { return published_.load(); }

  private:
    void Keep();

    ChallengeDns& inner_;
    const store::CertStore& store_;
    const std::string name_;
    std::vector<store::PublishedRecord> kept_;  // what the store's record says
    static inline std::atomic<int> outstanding_{0};
    static inline std::atomic<int> published_{0};
};

}  // namespace certnook::acme
