#pragma once
// CERTNOOK_API_ALLOW: the networks whose clients may use the API, as comma-separated CIDRs
// ("127.0.0.0/8, 10.1.2.3, ::1/128"). A bare address is a network of one.
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/net_address.h"

namespace certnook::http {

class ClientAllowList {
  public:
    // Everyone.
    ClientAllowList() = default;
    // The error names the first entry that is not an address or a CIDR.
    static Result<ClientAllowList> Parse(const std::string& text);

    bool everyone() const { return networks_.empty(); }
    bool allows(const platform::IpBytes& ip) const;

  private:
    struct Network {
        platform::IpBytes base;
        int prefix;
    };
    std::vector<Network> networks_;
};

}  // namespace certnook::http
