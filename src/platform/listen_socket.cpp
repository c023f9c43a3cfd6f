/*
 * Opens a TCP listener in one pass: start the socket layer, resolve host and port, then create,
 * bind and listen on the first address found. The caller owns the returned handle and gives it
 * back through close_socket. On failure the socket is closed before returning, and the message
 * names the host and port asked for, whichever step failed.
 */
#include "platform/listen_socket.h"

// One source for both builds: Winsock has the same calls (closesocket for close).
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "platform/socket_startup.h"
#include "platform/tcp_options.h"

namespace certnook::platform {
namespace {

#ifdef _WIN32
constexpr SocketHandle kNoSocket = INVALID_SOCKET;
#else
constexpr SocketHandle kNoSocket = -1;
#endif

// Turns "[::1]" into "::1", because getaddrinfo does not take the brackets. "[]" becomes empty,
// which open_listen_socket handles like an empty host.
std::string bare_host(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

void close_socket(SocketHandle fd) {
#ifdef _WIN32
    ::closesocket(static_cast<SOCKET>(fd));
#else
    ::close(fd);
#endif
}

Result<SocketHandle> open_listen_socket(const std::string& host, int port) {
    const std::string where = host + ":" + std::to_string(port);
    auto refuse = [&where](const std::string& why) {
        return fail("cannot listen on " + where + ": " + why);
    };
    if (!start_sockets()) return refuse("the socket layer did not start");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // With a null node name this flag makes getaddrinfo give the wildcard address instead of
    // loopback, so an empty host is not limited to local clients.
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string name = bare_host(host);
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(name.empty() ? nullptr : name.c_str(), service.c_str(), &hints,
                               &found);
        rc != 0 || !found)
        return refuse(std::string("no such address (") + gai_strerror(rc) + ")");
    clear_socket_error();
    SocketHandle fd = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    int err = 0;
    if (fd == kNoSocket) {
        err = last_socket_error();
    } else {
        set_listen_socket_options(fd);
        if (::bind(fd, found->ai_addr, static_cast<socklen_t>(found->ai_addrlen)) != 0 ||
            ::listen(fd, SOMAXCONN) != 0) {
            // The error is read before close_socket and freeaddrinfo run, as either may replace
            // it.
            err = last_socket_error();
            close_socket(fd);
            fd = kNoSocket;
        }
    }
    ::freeaddrinfo(found);
    if (fd == kNoSocket) return refuse(err ? socket_error_text(err) : "bind failed");
    return fd;
}

}  // namespace certnook::platform
