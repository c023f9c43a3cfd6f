#pragma once
// Socket address structures as text, for libraries (c-ares) that hand them out.
#include <string>

#include "platform/socket_handle.h"

namespace certnook::platform {

// The IP address held by a sockaddr_in or sockaddr_in6, or "" for another family.
std::string sockaddr_ip_text(const void* sockaddr);

struct SocketAddress {
    std::string ip;  // "" when unknown
    int port = 0;
};

// The address of a connected socket's other end (`peer`) or of its own end.
SocketAddress socket_address(SocketHandle fd, bool peer);

}  // namespace certnook::platform
