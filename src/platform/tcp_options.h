#pragma once
// Options for listening TCP sockets.

namespace certnook::platform {

// SO_REUSEADDR only (a restarted service can rebind at once) and never SO_REUSEPORT, which
// would let a second process bind the same port and silently share its connections.
void set_listen_socket_options(int fd);

// Lengthens the queue of connections waiting to be accepted on a socket already listening
// (re-listening only changes the queue on Linux). A short queue drops new connections'
// first packet while a burst is being accepted, and each drop costs the client a second.
void widen_listen_queue(int fd);

}  // namespace certnook::platform
