#pragma once
// Options for listening TCP sockets.

namespace certnook::platform {

// SO_REUSEADDR only (a restarted service can rebind at once) and never SO_REUSEPORT, which
// would let a second process bind the same port and silently share its connections.
void set_listen_socket_options(int fd);

}  // namespace certnook::platform
