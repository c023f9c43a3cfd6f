#include "service/control_socket.h"

#include <chrono>
#include <thread>

#include "base/strings.h"
#include "log/log.h"
#include "platform/fs.h"
#include "platform/local_socket.h"
#include "platform/process.h"
#include "service/files.h"

namespace certnook::service {
namespace {

// The PID file's number for the client's log line, without readPID's own log lines.
long long pid_for_message() {
    auto content = platform::read_file(kPidFile);
    long long pid = 0;
    if (!content || !parse_int64(*content, pid)) return 0;
    return pid;
}

}  // namespace

Result<int> ListenControlSocket() {
    // A socket left by an earlier run is replaced in one rename: removing it first would leave
    // a moment in which a client finds no socket at all.
    auto listener = platform::listen_local(kSocketFile);
    // On Windows the socket may be a named pipe instead: say which.
    if (listener) {
        if (std::string note = platform::listener_note(*listener); !note.empty()) log::line(note);
    }
    return listener;
}

void ServeControlSocket(int listen_fd) {
    while (true) {
        log::line("Waiting for connections...");
        auto conn = platform::accept_local(listen_fd);
        if (!conn) {
            log::linef("Failed to accept connection: %s", conn.error().message.c_str());
            // A short pause keeps a lasting failure (out of descriptors) from spinning a core
            // and flooding the log.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        std::thread(handleConnection, *conn).detach();
    }
}

void handleConnection(int conn_fd) {
    auto word = platform::read_once(conn_fd, kCommandBufferSize);
    if (!word) {
        log::linef("Failed to read command: %s", word.error().message.c_str());
        (void)platform::close_fd(conn_fd);
        return;
    }
    log::line("Received command: " + *word);
    if (*word == "stop") onStop();
    (void)platform::close_fd(conn_fd);
}

void onStop() {
    log::line("Stopping daemon...");
    platform::remove_file(kPidFile);
    log::line("Remove PID File...");
    platform::remove_file(kSocketFile);
    log::line("Remove Socket File...");
    platform::exit_now(0);
}

Status SendCommand(const std::string& word) {
    // Read before sending: after "stop" the service removes the file at once.
    const long long pid = pid_for_message();
    auto conn = platform::connect_local(kSocketFile);
    if (!conn) return fail("Failed to connect to daemon: " + conn.error().message);
    if (auto sent = platform::send_all(*conn, word); !sent) {
        (void)platform::close_fd(*conn);
        return fail("Failed to send command: " + sent.error().message);
    }
    log::linef("Sending command '%s' to daemon with PID: %lld", word.c_str(), pid);
    if (auto closed = platform::close_fd(*conn); !closed)
        return fail("Failed to close connection: " + closed.error().message);
    return {};
}

}  // namespace certnook::service
