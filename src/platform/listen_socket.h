#pragma once
// A listening TCP socket on a given address, made here so that the HTTP engine gets a socket
// that is already bound and the caller gets the system's reason when binding fails.
#include <string>

#include "base/result.h"
#include "platform/socket_handle.h"

namespace certnook::platform {

// Binds `host` (an IPv4 or IPv6 literal, "[v6]" too, or a host name resolved to its first
// address) and `port` (0: any free port) and listens with the longest queue the system allows.
// The error reads "cannot listen on HOST:PORT: REASON".
Result<SocketHandle> open_listen_socket(const std::string& host, int port);

void close_socket(SocketHandle fd);

}  // namespace certnook::platform
