#pragma once
// Waiting on sockets owned by a library's event loop (c-ares), wrapping poll(2)
// (WSAPoll on Windows).
#include <vector>

#include "platform/socket_handle.h"

namespace certnook::platform {

struct SocketWait {
    SocketHandle fd = static_cast<SocketHandle>(-1);
    bool want_read = false;
    bool want_write = false;
    bool readable = false;  // set by wait_sockets (errors and hang-ups count as readable)
    bool writable = false;
};

// Waits until a socket is ready or `timeout_ms` passes; returns how many are ready, 0 on
// time-out, -1 on failure. An empty list just sleeps for the time-out.
int wait_sockets(std::vector<SocketWait>& sockets, int timeout_ms);

struct HangupWait {
    SocketHandle fd = static_cast<SocketHandle>(-1);
    bool hung_up = false;  // the peer closed its side or reset the connection
    bool unknown = false;  // bytes wait ahead of any close, which the system cannot see past
};

// Waits until the peer of a connected socket closes or resets it, or `timeout_ms` passes,
// taking no byte from any socket; returns as wait_sockets. Where the system tells a close
// only as readability (Windows), a socket with bytes waiting is marked `unknown` at once:
// wait on it no longer.
int wait_hangups(std::vector<HangupWait>& sockets, int timeout_ms);

// One socket: 1 when readable (or writable when `for_write`), 0 on time-out, -1 on failure.
int wait_socket(SocketHandle fd, bool for_write, int timeout_ms);

// After a failed send or receive on a non-blocking socket: whether the call only has to be
// tried again (interrupted, or nothing to do yet).
bool socket_call_again();

}  // namespace certnook::platform
