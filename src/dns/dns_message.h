#pragma once
// The parts of a DNS answer (RFC 1035) that the challenge checks read.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace certnook::dns {

enum RecordType : uint16_t {
    kTypeA = 1,
    kTypeNS = 2,
    kTypeCNAME = 5,
    kTypeSOA = 6,
    kTypeTXT = 16,
    kTypeAAAA = 28,
};

inline constexpr int kRcodeNoError = 0;
inline constexpr int kRcodeNxDomain = 3;

struct ResourceRecord {
    std::string name;  // normalized: lower case, no trailing dot
    uint16_t type = 0;
    // CNAME/NS: the target name (normalized); SOA: the primary server; TXT: the character
    // strings joined; A/AAAA: the address in text form.
    std::string data;
};

struct DnsMessage {
    int rcode = 0;
    bool truncated = false;
    std::vector<ResourceRecord> answers;
    std::vector<ResourceRecord> authority;
};

Result<DnsMessage> parse_dns_message(std::string_view wire);

// "NOERROR", "NXDOMAIN", ... for messages.
std::string rcode_name(int rcode);

}  // namespace certnook::dns
