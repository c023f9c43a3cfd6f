#pragma once
// Sockets need no set-up on POSIX; on Windows nothing socket-related works before WSAStartup,
// and libraries such as c-ares leave that call to the program.

namespace certnook::platform {

// Readies the socket layer once per process; any thread, any number of times. False when the
// system refused (Windows only).
bool start_sockets();

}  // namespace certnook::platform
