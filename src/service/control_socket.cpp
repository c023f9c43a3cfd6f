#include "service/control_socket.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "base/strings.h"
#include "log/log.h"
#include "platform/fs.h"
#include "platform/local_socket.h"
#include "platform/process.h"
#include "service/daemon.h"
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

constexpr std::string_view kErrorPrefix = "error: ";
// An answer longer than this is cut: the service's are one short line.
constexpr std::size_t kAnswerLimit = 64 * 1024;

// The answer goes out as one line whatever the text holds.
std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

std::atomic<int> g_connections{0};

// The socket file this process bound, by device and inode: what stop may remove. Another
// process that took the name since (a rename over it) has a file of its own there.
struct SocketMark {
    bool bound = false;
    std::optional<platform::FileIdentity> identity;  // nullopt: the system gives none
};
// Set by the listen, read by a stop that may come from the signal thread meanwhile.
std::mutex g_socket_mu;
SocketMark g_socket;

bool same_file(const platform::FileIdentity& a, const platform::FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode;
}

// Whether the socket file now at kSocketFile is the one this process bound.
bool socket_is_ours() {
    std::lock_guard lock(g_socket_mu);
    if (!g_socket.bound) return false;
    // Where the system tells no identity (an AF_UNIX socket file on Windows), the service's
    // lock stands for it: no other service of this folder can have bound one since.
    if (!g_socket.identity) return true;
    auto now = platform::file_identity(kSocketFile);
    return now && same_file(*now, *g_socket.identity);
}

// The answer line for `word` (without the line feed); runs what the word asks, except stop.
std::string AnswerWord(const std::string& word, const ControlHandlers& handlers) {
    if (word == "reload") {
        if (!handlers.reload) return "error: this service cannot reload";
        auto outcome = handlers.reload();
        if (!outcome) return std::string(kErrorPrefix) + one_line(outcome.error().message);
        return outcome->empty() ? std::string("ok") : "ok " + one_line(*outcome);
    }
    // Any other word is logged only, as it always was.
    return "ok";
}

}  // namespace

Result<int> ListenControlSocket() {
    // A socket left by an earlier run is replaced in one rename: removing it first would leave
    // a moment in which a client finds no socket at all.
    auto listener = platform::listen_local(kSocketFile);
    // On Windows the socket may be a named pipe instead: say which.
    if (listener) {
        if (std::string note = platform::listener_note(*listener); !note.empty()) log::line(note);
        std::lock_guard lock(g_socket_mu);
        g_socket = {true, platform::file_identity(kSocketFile)};
    }
    return listener;
}

void ServeControlSocket(int listen_fd, ControlHandlers handlers) {
    bool said_busy = false;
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
        // Each connection holds a thread until its word and answer are through (at most the
        // time-outs): a flood of connections that never write is turned away, said once per
        // flood.
        if (g_connections.load() >= kMaxControlConnections) {
            if (!said_busy)
                log::linef("Control socket: %d connections open, further ones are closed at once",
                           kMaxControlConnections);
            said_busy = true;
            // The answer fits an empty socket buffer, so it cannot block; without it the
            // sender would take the bare close for a service from before answers.
            (void)platform::set_io_timeout(*conn, handlers.io_timeout_ms);
            (void)platform::send_all(*conn, "error: busy: too many control connections\n");
            (void)platform::close_fd(*conn);
            continue;
        }
        said_busy = false;
        ++g_connections;
        std::thread([fd = *conn, &handlers] {
            handleConnection(fd, handlers);
            --g_connections;
        }).detach();
    }
}

void handleConnection(int conn_fd, const ControlHandlers& handlers) {
    // A sender that never writes, or never reads the answer, holds this thread no longer.
    (void)platform::set_io_timeout(conn_fd, handlers.io_timeout_ms);
    auto word = platform::read_once(conn_fd, kCommandBufferSize);
    if (!word) {
        log::linef("Failed to read command: %s", word.error().message.c_str());
        (void)platform::close_fd(conn_fd);
        return;
    }
    log::line("Received command: " + *word);
    if (*word == "stop") {
        // Said before the end, so the sender knows the word was taken; a sender that went
        // away already does not matter.
        (void)platform::send_all(conn_fd, "ok\n");
        onStop();
    }
    const std::string answer = AnswerWord(*word, handlers) + "\n";
    (void)platform::send_all(conn_fd, answer);
    (void)platform::close_fd(conn_fd);
}

void onStop() {
    log::line("Stopping daemon...");
    // Only our own: a PID file naming another process, or a socket another process bound,
    // belongs to a service that goes on running.
    if (platform::path_state(kPidFile) == platform::PathState::kMissing || PidFileIsOurs()) {
        platform::remove_file(kPidFile);
        log::line("Remove PID File...");
    } else {
        log::line("Left certnook.pid: it does not name this process");
    }
    if (platform::path_state(kSocketFile) == platform::PathState::kMissing || socket_is_ours()) {
        platform::remove_file(kSocketFile);
        log::line("Remove Socket File...");
    } else {
        log::line("Left certnook.sock: this process did not bind it");
    }
    platform::exit_now(0);
}

Status SendCommand(const std::string& word, std::chrono::milliseconds answer_timeout) {
    // Read before sending: after "stop" the service removes the file at once.
    const long long pid = pid_for_message();
    auto conn = platform::connect_local(kSocketFile);
    if (!conn) return fail("Failed to connect to daemon: " + conn.error().message);
    (void)platform::set_io_timeout(*conn, static_cast<int>(answer_timeout.count()));
    if (auto sent = platform::send_all(*conn, word); !sent) {
        // A busy service answers and closes before it reads: its answer says why.
        auto early = platform::read_once(*conn, 4096);
        (void)platform::close_fd(*conn);
        if (early && early->starts_with(kErrorPrefix))
            return fail(one_line(early->substr(kErrorPrefix.size(),
                                               early->find('\n') - kErrorPrefix.size())));
        return fail("Failed to send command: " + sent.error().message);
    }
    log::linef("Sending command '%s' to daemon with PID: %lld", word.c_str(), pid);
    // An empty word reaches the service as the end of the stream, only once we close: there
    // is nothing to wait for.
    if (word.empty()) {
        (void)platform::close_fd(*conn);
        return {};
    }
    std::string answer;
    std::string read_error;
    while (answer.size() < kAnswerLimit) {
        auto part = platform::read_once(*conn, 4096);
        if (!part) {
            // The end of the stream ends the answer; a service from before answers closes
            // without one. A reset after a stop is the service ending.
            if (part.error().message != "EOF" && answer.empty()) read_error = part.error().message;
            break;
        }
        answer += *part;
        if (answer.find('\n') != std::string::npos) break;
    }
    (void)platform::close_fd(*conn);
    if (auto end = answer.find('\n'); end != std::string::npos) answer.resize(end);
    if (answer.starts_with(kErrorPrefix)) return fail(answer.substr(kErrorPrefix.size()));
    if (!read_error.empty() && word != "stop")
        return fail("No answer from the daemon: " + read_error);
    if (!answer.empty() && answer != "ok") log::line("Daemon answered: " + answer);
    return {};
}

}  // namespace certnook::service
