#include "http/client_allow.h"

#include "base/strings.h"

namespace certnook::http {
namespace {

std::string trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

bool prefix_matches(const platform::IpBytes& a, const platform::IpBytes& b, int prefix) {
    int whole = prefix / 8;
    for (int i = 0; i < whole; ++i)
        if (a.bytes[i] != b.bytes[i]) return false;
    int rest = prefix % 8;
    if (rest == 0) return true;
    unsigned mask = (0xFFu << (8 - rest)) & 0xFFu;
    return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

}  // namespace

Result<ClientAllowList> ClientAllowList::Parse(const std::string& text) {
    ClientAllowList list;
    std::string_view rest = text;
    while (true) {
        size_t comma = rest.find(',');
        std::string item = trimmed(rest.substr(0, comma));
        if (!item.empty()) {
            size_t slash = item.find('/');
            std::string address = item.substr(0, slash);
            auto ip = platform::parse_ip(address);
            if (!ip) return fail("not an address: " + item);
            int prefix = ip->size * 8;
            if (slash != std::string::npos) {
                long long bits = 0;
                if (!parse_int64(item.substr(slash + 1), bits) || bits < 0 || bits > 128)
                    return fail("not a prefix length: " + item);
                // ::ffff:a.b.c.d/N is the IPv4 network a.b.c.d/(N-96).
                if (ip->size == 4 && address.find(':') != std::string::npos) bits -= 96;
                if (bits < 0 || bits > ip->size * 8) return fail("not a prefix length: " + item);
                prefix = static_cast<int>(bits);
            }
            list.networks_.push_back({*ip, prefix});
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (list.networks_.empty()) return fail("no network given");
    return list;
}

bool ClientAllowList::allows(const platform::IpBytes& ip) const {
    if (networks_.empty()) return true;
    for (const Network& n : networks_)
        if (n.base.size == ip.size && prefix_matches(n.base, ip, n.prefix)) return true;
    return false;
}

}  // namespace certnook::http
