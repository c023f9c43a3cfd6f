#include "platform/tcp_options.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/io.h"

namespace certnook::platform {

void set_listen_socket_options(SocketHandle fd) {
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void widen_listen_queue(SocketHandle fd) {
    if (fd >= 0) ::listen(fd, SOMAXCONN);
}

int last_socket_error() { return errno; }
void clear_socket_error() { errno = 0; }
std::string socket_error_text(int err) { return errno_text(err); }

}  // namespace certnook::platform
