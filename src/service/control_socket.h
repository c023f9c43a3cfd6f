#pragma once
// The local control socket: a running service accepts one word per connection on
// certnook.sock and answers it with one line before it closes: "ok", "ok TEXT" or
// "error: TEXT". "stop" (exactly) removes the PID file and the socket file and ends it;
// "reload" reads the configuration again. A sender that does not read the line costs nothing:
// the line is small and every read and write of a connection is bounded in time.
#include <chrono>
#include <functional>
#include <string>

#include "base/result.h"

namespace certnook::service {

inline constexpr std::size_t kCommandBufferSize = 1024;
// Connections served at once; more are closed as they come.
inline constexpr int kMaxControlConnections = 32;
inline constexpr int kControlIoTimeoutMs = 5000;

// What the words do besides being logged. Unset: the word is logged only.
struct ControlHandlers {
    // The reload's outcome: what changed, or why nothing did.
    std::function<Result<std::string>()> reload;
    // How long a connection may take to send its word, and the service to write its answer.
    int io_timeout_ms = kControlIoTimeoutMs;
};

// Binds certnook.sock (owner-only), replacing a socket file left behind. Returns the listener.
Result<int> ListenControlSocket();

// The listener's loop: accepts for ever, one task per connection; beyond
// kMaxControlConnections a connection gets "error: busy ..." and is closed at once.
[[noreturn]] void ServeControlSocket(int listen_fd, ControlHandlers handlers = {});

// One connection: a single read, the word logged and acted on, the answer written, the
// connection closed.
void handleConnection(int conn_fd, const ControlHandlers& handlers = {});

// Removes certnook.pid and certnook.sock (failures unreported) and exits with status 0; each
// only when it is this process's own (the PID file names it, the socket is the one it bound).
[[noreturn]] void onStop();

// Client side: connects to certnook.sock, writes the word, logs which process it went to (the
// ID in certnook.pid, 0 when that cannot be had), and reads the service's answer until it
// closes. An answer "error: TEXT" comes back as the error TEXT; no answer at all (a service
// from before answers existed) counts as done. Other answers than a bare "ok" are logged.
// Errors carry their log text.
Status SendCommand(const std::string& word,
                   std::chrono::milliseconds answer_timeout = std::chrono::seconds(60));

}  // namespace certnook::service
