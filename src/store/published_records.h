#pragma once
// The DNS-01 challenge records an issuance of the entry has published and not yet removed:
// <entry>/challenge-records.json, written before each record is published and removed once
// every one is removed again. A process killed mid-issuance leaves it behind, so that
// `certnook list` can say records were left at the DNS provider, and the entry's next
// issuance removes them first. An entry not yet in the store (a first issuance) keeps none.
#include <string>
#include <vector>

#include "base/result.h"
#include "store/cert_store.h"

namespace certnook::store {

inline constexpr const char* kPublishedRecordsFile = "challenge-records.json";

struct PublishedRecord {
    std::string fqdn;
    std::string value;
    bool operator==(const PublishedRecord&) const = default;
};

// The kept records; empty when there are none.
Result<std::vector<PublishedRecord>> ReadPublishedRecords(const CertStore& store,
                                                          const std::string& name);

// Replaces the kept records whole; none removes the record file.
Status KeepPublishedRecords(const CertStore& store, const std::string& name,
                            const std::vector<PublishedRecord>& records);

}  // namespace certnook::store
