/*
 * Waits for socket readiness with poll and translates its result bits into the callers' flags. The
 * two list waits build a pollfd array in the order of the caller's list, so equal indexes mean the
 * same socket. A wait broken by a signal is started again, and a failure leaves the flags
 * untouched.
 */
#include "platform/socket_wait.h"

#include <poll.h>

#include <cerrno>
#include <cstddef>

namespace certnook::platform {

int wait_sockets(std::vector<SocketWait>& sockets, int timeout_ms) {
    std::vector<pollfd> fds;
    fds.reserve(sockets.size());
    for (const auto& s : sockets) {
        short events = 0;
        if (s.want_read) events |= POLLIN;
        if (s.want_write) events |= POLLOUT;
        fds.push_back(pollfd{s.fd, events, 0});
    }
    int n;
    do {
        n = ::poll(fds.data(), fds.size(), timeout_ms);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        // poll reports errors and hang-ups even when neither reading nor writing was asked for.
        sockets[i].readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        sockets[i].writable = (fds[i].revents & POLLOUT) != 0;
    }
    return n;
}

int wait_hangups(std::vector<HangupWait>& sockets, int timeout_ms) {
    // POLLRDHUP alone: bytes a client sent after its request make no wake-up of their own.
    std::vector<pollfd> fds;
    fds.reserve(sockets.size());
    for (const auto& s : sockets) fds.push_back(pollfd{s.fd, POLLRDHUP, 0});
    int n;
    do {
        n = ::poll(fds.data(), fds.size(), timeout_ms);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    for (std::size_t i = 0; i < sockets.size(); ++i)
        sockets[i].hung_up = (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    return n;
}

int wait_socket(SocketHandle fd, bool for_write, int timeout_ms) {
    short events = for_write ? POLLOUT : POLLIN;
    pollfd p{fd, events, 0};
    int n;
    do {
        n = ::poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return n;
    // An error or hang-up ends a wait for writing too, so the caller's next send can report it.
    short ready = for_write ? POLLOUT | POLLERR | POLLHUP : POLLIN | POLLERR | POLLHUP;
    return (p.revents & ready) ? 1 : 0;
}

bool socket_call_again() {
    // Reads errno, so it must come straight after the failed call.
    return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
}

}  // namespace certnook::platform
