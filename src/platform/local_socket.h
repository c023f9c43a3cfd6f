#pragma once
// Unix-domain stream sockets bound to a file path, and the descriptor I/O the control socket
// needs. Error texts name the failed step ("listen unix ...", "dial unix ...").
// On Windows without AF_UNIX (before 10 1803 / Server 2019, and under Wine) both ends use a
// named pipe instead, owner-only, named after the socket file's absolute path; the service
// still leaves a file at `path` while it listens. The descriptors are then the platform's own
// numbers, good only for the functions here.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace certnook::platform {

// Binds and listens on `path`, replacing whatever socket file is there. The socket file is
// created readable and writable by its owner only: it is bound inside a private directory,
// narrowed to 0600, and only then moved to `path`, so no other user can ever connect to it.
Result<int> listen_local(const std::string& path);

// How the listener listens, for the service's log: empty on POSIX, where it is always the
// socket; on Windows it names the socket or the pipe.
std::string listener_note(int listen_fd);

#ifdef _WIN32
// The pipe that stands for the socket file at `path` ("\\.\pipe\certnook-<hash>").
std::string control_pipe_name(const std::string& path);
#endif

// One connection from the listener; the descriptor is close-on-exec.
Result<int> accept_local(int listen_fd);

// Connects to the socket file at `path`.
Result<int> connect_local(const std::string& path);

// Exactly one read of at most `max` bytes. The end of the stream is the error "EOF".
Result<std::string> read_once(int fd, std::size_t max);

// Writes every byte (nothing for an empty text).
Status send_all(int fd, std::string_view data);

// Bounds each later read_once and send_all on `fd` to about `ms` milliseconds; one that runs
// out fails with "timed out". On a named pipe (Windows without AF_UNIX) only reads are
// bounded; writes there go to the pipe's buffer.
Status set_io_timeout(int fd, int ms);

Status close_fd(int fd);

}  // namespace certnook::platform
