#include "platform/tcp_options.h"

#include <winsock2.h>

#include "platform/win_api.h"

namespace certnook::platform {

void set_listen_socket_options(SocketHandle fd) {
    // Windows rebinds a port in TIME_WAIT without SO_REUSEADDR, and with it any other
    // process could bind the same port: keep the port to ourselves instead.
    BOOL yes = TRUE;
    setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&yes), sizeof yes);
}

void widen_listen_queue(SocketHandle /*fd*/) {
    // Windows keeps the first backlog of a listening socket: a second listen() changes nothing.
}

unsigned long raise_open_file_limit(unsigned long wanted) { return wanted; }

int last_socket_error() { return WSAGetLastError(); }
void clear_socket_error() { WSASetLastError(0); }
std::string socket_error_text(int err) { return win::error_text(static_cast<DWORD>(err)); }

}  // namespace certnook::platform
