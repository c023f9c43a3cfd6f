#pragma once
// The local control socket: a running service accepts one word per connection on
// certnook.sock; "stop" (exactly) removes the PID file and the socket file and ends it.
#include <string>

#include "base/result.h"

namespace certnook::service {

inline constexpr std::size_t kCommandBufferSize = 1024;

// Binds certnook.sock (owner-only), replacing a socket file left behind. Returns the listener.
Result<int> ListenControlSocket();

// The listener's loop: accepts for ever, one task per connection.
[[noreturn]] void ServeControlSocket(int listen_fd);

// One connection: a single read, the word logged, "stop" acted on, the connection closed.
void handleConnection(int conn_fd);

// Removes certnook.pid and certnook.sock (failures unreported) and exits with status 0.
[[noreturn]] void onStop();

// Client side: connects to certnook.sock, writes the word, logs which process it went to (the
// ID in certnook.pid, 0 when that cannot be had), closes. Errors carry their log text.
Status SendCommand(const std::string& word);

}  // namespace certnook::service
