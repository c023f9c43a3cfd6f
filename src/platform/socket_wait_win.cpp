/*
 * Waits for socket readiness with WSAPoll and turns its result bits into the callers' flags.
 * wait_hangups builds on wait_sockets: it waits for readability, then peeks at each readable
 * socket to tell a close from waiting bytes.
 */
#include "platform/socket_wait.h"

#include <winsock2.h>

#include <cstddef>

namespace certnook::platform {

int wait_sockets(std::vector<SocketWait>& sockets, int timeout_ms) {
    // A negative time-out sleeps without end, matching what WSAPoll does with one.
    if (sockets.empty()) {
        // WSAPoll refuses an empty set.
        Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
        return 0;
    }
    std::vector<WSAPOLLFD> fds;
    fds.reserve(sockets.size());
    for (const auto& s : sockets) {
        SHORT events = 0;
        if (s.want_read) events |= POLLRDNORM;
        if (s.want_write) events |= POLLWRNORM;
        fds.push_back(WSAPOLLFD{static_cast<SOCKET>(s.fd), events, 0});
    }
    int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
    if (n < 0) return -1;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        sockets[i].readable = (fds[i].revents & (POLLRDNORM | POLLERR | POLLHUP)) != 0;
        sockets[i].writable = (fds[i].revents & POLLWRNORM) != 0;
    }
    return n;
}

int wait_hangups(std::vector<HangupWait>& sockets, int timeout_ms) {
    std::vector<SocketWait> waits;
    waits.reserve(sockets.size());
    for (const auto& s : sockets) waits.push_back(SocketWait{s.fd, true, false, false, false});
    int n = wait_sockets(waits, timeout_ms);
    // On time-out or failure no socket is peeked at and the flags stay as they were.
    if (n <= 0) return n;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        if (!waits[i].readable) continue;
        // Readable: a close, a reset, or bytes ahead of either; a peek tells which.
        char byte;
        // MSG_PEEK leaves the byte for the real reader. A result of 0 is an orderly close; an
        // error other than "would block" counts as a hang-up.
        int got = recv(static_cast<SOCKET>(sockets[i].fd), &byte, 1, MSG_PEEK);
        if (got > 0)
            sockets[i].unknown = true;
        else if (got == 0 || WSAGetLastError() != WSAEWOULDBLOCK)
            sockets[i].hung_up = true;
    }
    // Sockets marked `unknown` are in this count too.
    return n;
}

int wait_socket(SocketHandle fd, bool for_write, int timeout_ms) {
    WSAPOLLFD p{static_cast<SOCKET>(fd), static_cast<SHORT>(for_write ? POLLWRNORM : POLLRDNORM), 0};
    int n = WSAPoll(&p, 1, timeout_ms);
    if (n <= 0) return n;
    // Errors and hang-ups count as ready in both directions.
    SHORT ready = (for_write ? POLLWRNORM : POLLRDNORM) | POLLERR | POLLHUP;
    return (p.revents & ready) ? 1 : 0;
}

bool socket_call_again() {
    // Winsock keeps its own error code instead of errno; read it before another socket call.
    const int err = WSAGetLastError();
    return err == WSAEWOULDBLOCK || err == WSAEINTR;
}

}  // namespace certnook::platform
