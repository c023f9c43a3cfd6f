#pragma once
// CERTNOOK_API_ALLOW: the networks whose clients may use the API, as comma-separated CIDRs
// ("127.0.0.0/8, 10.1.2.3, ::1/128"). A bare address is a network of one.
#include <chrono>
#include <cstddef>
#include <mutex>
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

// The log lines for connections the allow list refused, folded so that a client (or a crowd of
// them) refused over and over cannot flood the log: the first refusal of an address is said at
// once, the next ones from it are counted and said in one line at most once per interval.
// Only a bounded number of addresses are remembered; refusals of addresses beyond them are
// counted together. Thread-safe.
class RefusalLog {
  public:
    using Clock = std::chrono::steady_clock;
    explicit RefusalLog(std::chrono::seconds interval = std::chrono::seconds(60),
                        size_t max_addresses = 64);

    // The lines to log for one refusal of `address` at `now`: usually none.
    std::vector<std::string> refused(const std::string& address, Clock::time_point now);
    // The counts not said yet, whatever their interval (when the listener stops).
    std::vector<std::string> flush(Clock::time_point now);

  private:
    struct Address {
        std::string text;
        Clock::time_point said;  // when its last line was made
        size_t unsaid = 0;       // refusals since
    };
    static std::string first_line(const std::string& address);
    void say_count(Address& a, const char* whom, Clock::time_point now,
                   std::vector<std::string>& out);

    const std::chrono::seconds interval_;
    const size_t max_addresses_;
    std::mutex mu_;
    std::vector<Address> addresses_;
    Address others_;  // refusals of addresses beyond the table
};

}  // namespace certnook::http
