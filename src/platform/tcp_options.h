#pragma once
// Listening TCP sockets: their options, and why setting one up failed.
#include <string>

#include "platform/socket_handle.h"

namespace certnook::platform {

// SO_REUSEADDR only (a restarted service can rebind at once) and never SO_REUSEPORT, which
// would let a second process bind the same port and silently share its connections. On
// Windows, where SO_REUSEADDR would let another socket take the port over, SO_EXCLUSIVEADDRUSE.
void set_listen_socket_options(SocketHandle fd);

// Lengthens the queue of connections waiting to be accepted on a socket already listening
// (re-listening only changes the queue on Linux). A short queue drops new connections'
// first packet while a burst is being accepted, and each drop costs the client a second.
void widen_listen_queue(SocketHandle fd);

// Raises this process's limit of open descriptors towards `wanted` (no further than the hard
// limit) so a server may hold that many connections; gives the limit now in effect. Windows
// has no such limit and gives `wanted`.
unsigned long raise_open_file_limit(unsigned long wanted);

// The error of the last failed socket call on this thread (errno; WSAGetLastError() on
// Windows, where socket calls leave errno alone), cleared before a call so that 0 means none.
int last_socket_error();
void clear_socket_error();
std::string socket_error_text(int err);

}  // namespace certnook::platform
