/*
 * Sets up POSIX listening sockets, raises the descriptor limit and reads socket errors from errno.
 */
#include "platform/tcp_options.h"

#include <sys/resource.h>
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

unsigned long raise_open_file_limit(unsigned long wanted) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    // With a soft limit of 1024, a hard limit of 4096 and 10000 wanted, the target becomes 4096. A
    // soft limit already at or above `wanted` is left alone.
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < wanted) {
        rlim_t target = wanted;
        if (lim.rlim_max != RLIM_INFINITY && target > lim.rlim_max) target = lim.rlim_max;
        rlimit raised{target, lim.rlim_max};
        // If this fails, rlim_cur keeps the old value and the return reports that.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim.rlim_cur = target;
    }
    return lim.rlim_cur == RLIM_INFINITY ? wanted : static_cast<unsigned long>(lim.rlim_cur);
}

int last_socket_error() { return errno; }
void clear_socket_error() { errno = 0; }
std::string socket_error_text(int err) { return errno_text(err); }

}  // namespace certnook::platform
