#pragma once
// The address of an AF_UNIX socket file, for both builds' local sockets.
#ifdef _WIN32
#include <winsock2.h>
#include <afunix.h>
#else
#include <sys/socket.h>
#include <sys/un.h>
#endif

#include <string>

namespace certnook::platform {

// Fills `addr` for the socket file at `path`; false when the path is empty or too long.
bool make_address(const std::string& path, sockaddr_un& addr);

}  // namespace certnook::platform
