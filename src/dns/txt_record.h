#pragma once
// One DNS-01 challenge record: what a provider publishes and removes, and what the propagation
// checker waits for.
#include <string>

namespace certnook::dns {

struct TxtRecord {
    std::string fqdn;   // where the record goes, e.g. "_acme-challenge.example.com."
    std::string value;  // the key authorization digest
};

}  // namespace certnook::dns
