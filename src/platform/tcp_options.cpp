#include "platform/tcp_options.h"

#include <sys/socket.h>

namespace certnook::platform {

void set_listen_socket_options(SocketHandle fd) {
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void widen_listen_queue(SocketHandle fd) {
    if (fd >= 0) ::listen(fd, SOMAXCONN);
}

}  // namespace certnook::platform
