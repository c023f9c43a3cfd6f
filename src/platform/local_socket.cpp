/*
 * Carries the control connection over Unix-domain stream sockets on POSIX. The service side calls
 * listen_local once and then accept_local for a connection, while the client side calls
 * connect_local; both then use read_once and send_all on the descriptor they got. Descriptors are
 * plain system ones owned by the caller, who ends them with close_fd. Failures come back as error
 * values whose text names the step, and reads and writes carry on after a signal interrupts them.
 */
#include "platform/local_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fs.h"
#include "platform/unix_address.h"

namespace certnook::platform {
namespace {

std::string sys_error(const std::string& prefix, const char* call, int err) {
    return prefix + ": " + call + ": " + std::strerror(err);
}

}  // namespace

Result<int> listen_local(const std::string& path) {
    const std::string what = "listen unix " + path;
    sockaddr_un final_addr;
    // The address is not bound here, but a path that cannot form one must be refused now: rename
    // would accept it, while connect_local could never dial it.
    if (!make_address(path, final_addr)) return fail(what + ": invalid socket path");

    // The directory sits beside the target so that the later rename stays within one file system.
    // mkdtemp replaces the X's in place and creates the directory with mode 0700.
    std::string dir_template = dir_name(path) + "/.certnook-sock-XXXXXX";
    if (!::mkdtemp(dir_template.data())) return fail(sys_error(what, "mkdtemp", errno));
    const std::string private_dir = dir_template;
    const std::string staged = private_dir + "/s";
    auto discard_dir = [&] {
        ::unlink(staged.c_str());
        ::rmdir(private_dir.c_str());
    };

    sockaddr_un addr;
    // The staged path can be longer than the final one, so it needs its own check: for
    // "/run/x/c.sock" (13 characters) it is "/run/x/.certnook-sock-AbCdEf/s" (30).
    if (!make_address(staged, addr)) {
        discard_dir();
        return fail(what + ": socket path too long");
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        discard_dir();
        return fail(sys_error(what, "socket", errno));
    }
    const char* step = nullptr;
    // The chain stops at the first failure and leaves its name in step. Rename comes last, so a
    // client that finds the file at path meets a socket that already listens; it also replaces an
    // old file in one move.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        step = "bind";
    else if (::chmod(staged.c_str(), 0600) != 0)
        step = "chmod";
    else if (::listen(fd, SOMAXCONN) != 0)
        step = "listen";
    else if (::rename(staged.c_str(), path.c_str()) != 0)
        step = "rename";
    if (step) {
        // Saved first, since close, unlink and rmdir may overwrite errno.
        int err = errno;
        ::close(fd);
        discard_dir();
        return fail(sys_error(what, step, err));
    }
    ::rmdir(private_dir.c_str());
    return fd;
}

std::string listener_note(int /*listen_fd*/) {
    return {};
}

Result<int> accept_local(int listen_fd) {
    // Setting close-on-exec within the call leaves no gap in which another thread could start a
    // child that inherits the connection.
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return fail(std::string("accept: ") + std::strerror(errno));
    return fd;
}

Result<int> connect_local(const std::string& path) {
    const std::string what = "dial unix " + path;
    sockaddr_un addr;
    if (!make_address(path, addr)) return fail(what + ": invalid socket path");
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(sys_error(what, "socket", errno));
    while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return fail(sys_error(what, "connect", err));
    }
    return fd;
}

// Returns as soon as some bytes arrive, so a message may come in pieces. max must be above 0,
// because a read of 0 bytes is reported as "EOF".
Result<std::string> read_once(int fd, std::size_t max) {
    std::string buf(max, '\0');
    ssize_t n;
    do {
        n = ::read(fd, buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    // An expired receive limit from set_io_timeout shows up as one of these codes.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return fail("read: timed out");
    if (n < 0) return fail(std::string("read: ") + std::strerror(errno));
    if (n == 0) return fail("EOF");
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

Status send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL: a peer that went away is an error value, not a SIGPIPE.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return fail("write: timed out");
            return fail(std::string("write: ") + std::strerror(errno));
        }
        // The kernel may take part of the data; the loop sends the rest. After an error, some
        // bytes may already have gone out.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status set_io_timeout(int fd, int ms) {
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 µs. A value of 0 removes the limit. The limit covers a single
    // system call, so a send_all that needs several sends can take longer in total.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
        if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0)
            return fail(std::string("setsockopt: ") + std::strerror(errno));
    }
    return {};
}

Status close_fd(int fd) {
    // Not retried: on Linux the number is already released even when close reports an error, and
    // may by then belong to another file.
    if (::close(fd) != 0) return fail(std::string("close: ") + std::strerror(errno));
    return {};
}

}  // namespace certnook::platform
