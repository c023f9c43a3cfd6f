/*
 * Converts socket addresses between system structures, text and raw bytes. The family field
 * decides which structure the pointer is read as, so callers must pass a complete IPv4 or IPv6
 * address for the family it claims. Both byte-producing functions reduce IPv4-mapped IPv6
 * addresses to 4 bytes, so a client and a parsed literal compare alike; the text functions keep
 * the mapped form.
 */
#include "platform/net_address.h"

// One source for both builds: Winsock has the same calls and structures (socklen_t is int).
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

namespace certnook::platform {

std::string sockaddr_ip_text(const void* sockaddr) {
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

namespace {

IpBytes unmapped(const unsigned char* v6) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    IpBytes out;
    if (std::memcmp(v6, kMapped, sizeof kMapped) == 0) {
        std::memcpy(out.bytes, v6 + 12, 4);
        out.size = 4;
    } else {
        std::memcpy(out.bytes, v6, 16);
        out.size = 16;
    }
    return out;
}

}  // namespace

std::optional<IpBytes> sockaddr_ip_bytes(const void* sockaddr) {
    const auto* sa = static_cast<const struct sockaddr*>(sockaddr);
    if (sa->sa_family == AF_INET) {
        IpBytes out;
        std::memcpy(out.bytes, &static_cast<const struct sockaddr_in*>(sockaddr)->sin_addr, 4);
        out.size = 4;
        return out;
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = static_cast<const struct sockaddr_in6*>(sockaddr);
        return unmapped(reinterpret_cast<const unsigned char*>(&in6->sin6_addr));
    }
    return std::nullopt;
}

std::optional<IpBytes> parse_ip(const std::string& text) {
    IpBytes out;
    // inet_pton returns 1 for a valid literal and 0 for other text, so IPv4 is tried first and
    // IPv6 next. Brackets are not stripped: "[::1]" gives nullopt.
    if (inet_pton(AF_INET, text.c_str(), out.bytes) == 1) {
        out.size = 4;
        return out;
    }
    unsigned char v6[16];
    if (inet_pton(AF_INET6, text.c_str(), v6) == 1) return unmapped(v6);
    return std::nullopt;
}

SocketAddress socket_address(SocketHandle fd, bool peer) {
    // Large enough for either family, whose real size is not known before the call.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    auto* sa = reinterpret_cast<struct sockaddr*>(&ss);
    int rc = peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len);
    // A failed lookup, such as asking for the peer of an unconnected socket, gives an empty ip and
    // port 0.
    if (rc != 0) return {};
    SocketAddress out{sockaddr_ip_text(&ss), 0};
    // Ports are stored in network order: the bytes 0x1F 0x90 become 8080. Another family leaves
    // the port at 0.
    if (ss.ss_family == AF_INET)
        out.port = ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
    else if (ss.ss_family == AF_INET6)
        out.port = ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
    return out;
}

}  // namespace certnook::platform
