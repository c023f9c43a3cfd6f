#pragma once
// Socket address structures as text, for libraries (c-ares) that hand them out.
#include <optional>
#include <string>

#include "platform/socket_handle.h"

namespace certnook::platform {

// The IP address held by a sockaddr_in or sockaddr_in6, or "" for another family.
std::string sockaddr_ip_text(const void* sockaddr);

// An address as its bytes in network order: 4 for IPv4, 16 for IPv6. An IPv4-mapped IPv6
// address (::ffff:a.b.c.d) is given as the IPv4 address it holds, as a dual-stack socket
// reports IPv4 clients that way.
struct IpBytes {
    unsigned char bytes[16] = {};
    int size = 0;  // 4 or 16
};
std::optional<IpBytes> sockaddr_ip_bytes(const void* sockaddr);
// An IPv4 or IPv6 literal; nullopt for anything else.
std::optional<IpBytes> parse_ip(const std::string& text);

struct SocketAddress {
    std::string ip;  // "" when unknown
    int port = 0;
};

// The address of a connected socket's other end (`peer`) or of its own end.
SocketAddress socket_address(SocketHandle fd, bool peer);

}  // namespace certnook::platform
