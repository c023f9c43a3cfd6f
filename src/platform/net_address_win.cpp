/*
 * Turns a Winsock IPv4 or IPv6 address structure into text, choosing the structure by its family
 * field. Another family or a failed conversion gives an empty string.
 */
#include "platform/net_address.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace certnook::platform {

std::string sockaddr_ip_text(const void* sockaddr) {
    // INET6_ADDRSTRLEN covers the longest IPv6 text with its terminator, so it fits IPv4 too.
    char buf[INET6_ADDRSTRLEN] = {0};
    const auto* sa = static_cast<const struct sockaddr*>(sockaddr);
    if (sa->sa_family == AF_INET) {
        const auto* in = static_cast<const struct sockaddr_in*>(sockaddr);
        if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) return buf;
    } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = static_cast<const struct sockaddr_in6*>(sockaddr);
        if (inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf)) return buf;
    }
    return {};
}

}  // namespace certnook::platform
