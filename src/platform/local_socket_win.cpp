#include "platform/local_socket.h"

#include <winsock2.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/fs.h"
#include "platform/socket_startup.h"
#include "platform/staged_file.h"
#include "platform/unix_address.h"
#include "platform/win_api.h"

// Callers hold small integers as on POSIX; each names an AF_UNIX socket or, where the system
// has no AF_UNIX (Windows before 10 1803 / Server 2019, and Wine), one end of a named pipe
// whose name is derived from the socket file's absolute path.
namespace certnook::platform {
namespace {

struct Channel {
    enum class Kind { kSocket, kPipeListener, kPipe };
    explicit Channel(Kind k) : kind(k) {}
    Kind kind;
    SOCKET sock = INVALID_SOCKET;
    HANDLE pipe = nullptr;  // a connected end, or the listener's next waiting instance
    std::wstring pipe_name;
    std::string note;  // how a listener listens, for the service's log
    int timeout_ms = 0;  // a pipe's bound on reads, 0 for none
};

std::mutex registry_mutex;
std::map<int, std::shared_ptr<Channel>> registry;
int next_id = 3;

int add_channel(Channel channel) {
    std::lock_guard lock(registry_mutex);
    int id = next_id++;
    registry.emplace(id, std::make_shared<Channel>(std::move(channel)));
    return id;
}

std::shared_ptr<Channel> find_channel(int id) {
    std::lock_guard lock(registry_mutex);
    auto it = registry.find(id);
    return it == registry.end() ? nullptr : it->second;
}

std::shared_ptr<Channel> take_channel(int id) {
    std::lock_guard lock(registry_mutex);
    auto it = registry.find(id);
    if (it == registry.end()) return nullptr;
    auto channel = it->second;
    registry.erase(it);
    return channel;
}

std::string wsa_error(const std::string& prefix, const char* call) {
    return prefix + ": " + call + ": " + win::error_text(static_cast<DWORD>(WSAGetLastError()));
}

// An AF_UNIX stream socket, or INVALID_SOCKET with `unsupported` set when the system has none.
SOCKET unix_socket(bool& unsupported) {
    unsupported = false;
    if (!start_sockets()) {
        unsupported = true;
        return INVALID_SOCKET;
    }
    SOCKET s = WSASocketW(AF_UNIX, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        int err = WSAGetLastError();
        unsupported = err == WSAEAFNOSUPPORT || err == WSAEPROTONOSUPPORT ||
                      err == WSAESOCKTNOSUPPORT || err == WSAEINVAL;
        WSASetLastError(err);
    }
    return s;
}

}  // namespace

// \\.\pipe\certnook-<16 hex digits>: a 64-bit FNV-1a hash of the socket file's absolute path
// in capitals (Windows paths ignore case), so every process in the same folder finds the same
// pipe however it spelt the folder.
std::string control_pipe_name(const std::string& path) {
    std::wstring wide = win::widen(path);
    DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
    full.resize(n);
    for (auto& c : full)
        if (c == L'/') c = L'\\';
    if (!full.empty()) CharUpperBuffW(full.data(), static_cast<DWORD>(full.size()));
    unsigned long long hash = 14695981039346656037ULL;
    for (wchar_t c : full) {
        for (int shift : {0, 8}) {
            hash ^= (static_cast<unsigned>(c) >> shift) & 0xFF;
            hash *= 1099511628211ULL;
        }
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", hash);
    return std::string("\\\\.\\pipe\\certnook-") + hex;
}

namespace {

HANDLE pipe_instance(const std::wstring& name, bool first) {
    win::OwnerOnly owner;
    if (!owner.get()) return INVALID_HANDLE_VALUE;
    // Both ways: the word in, the one-line reply out. The reply fits the outbound buffer, so
    // writing it never waits for a client that does not read (older clients open the pipe
    // for writing only). The first instance claims the name, so no other process can have
    // created the pipe before us and hear our clients.
    DWORD open_mode = PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    return CreateNamedPipeW(name.c_str(), open_mode,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, owner.get());
}

Result<int> listen_pipe(const std::string& path, const std::string& what) {
    std::wstring name = win::widen(control_pipe_name(path));
    HANDLE first = pipe_instance(name, true);
    if (first == INVALID_HANDLE_VALUE) return fail(win::last_error(what + ": CreateNamedPipe"));
    // The socket file stays the service's mark in the folder (its appearance tells `start`
    // the service listens, "stop" removes it); it names the pipe for a curious reader.
    auto mark = StagedFile::write(path, win::narrow(name), 0600, {}, true);
    Status marked = mark ? mark->commit() : Status(std::unexpected(mark.error()));
    if (!marked) {
        CloseHandle(first);
        return fail(what + ": " + marked.error().message);
    }
    Channel listener{Channel::Kind::kPipeListener};
    listener.pipe = first;
    listener.pipe_name = name;
    listener.note = "Control socket: AF_UNIX is not available, listening on named pipe " +
                    win::narrow(name) + " for " + path;
    return add_channel(std::move(listener));
}

Result<int> listen_unix(SOCKET s, const std::string& path, const std::string& what) {
    sockaddr_un addr;
    if (!make_address(path, addr)) {
        closesocket(s);
        return fail(what + ": invalid socket path");
    }
    // A leftover socket file would make bind fail; the socket is narrowed to its owner
    // before it listens, so nobody else can connect in between.
    DeleteFileW(win::widen(path).c_str());
    std::string error;
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        error = wsa_error(what, "bind");
    else if (!win::restrict_to_owner(win::widen(path)))
        error = win::last_error(what + ": chmod");
    else if (listen(s, SOMAXCONN) != 0)
        error = wsa_error(what, "listen");
    if (!error.empty()) {
        closesocket(s);
        return fail(error);
    }
    Channel listener{Channel::Kind::kSocket};
    listener.sock = s;
    listener.note = "Control socket: AF_UNIX socket " + path;
    return add_channel(std::move(listener));
}

}  // namespace

Result<int> listen_local(const std::string& path) {
    const std::string what = "listen unix " + path;
    if (path.empty()) return fail(what + ": invalid socket path");
    bool unsupported = false;
    SOCKET s = unix_socket(unsupported);
    if (s == INVALID_SOCKET) {
        if (unsupported) return listen_pipe(path, what);
        return fail(wsa_error(what, "socket"));
    }
    return listen_unix(s, path, what);
}

std::string listener_note(int listen_fd) {
    auto channel = find_channel(listen_fd);
    return channel ? channel->note : std::string();
}

Result<int> accept_local(int listen_fd) {
    auto listener = find_channel(listen_fd);
    if (!listener || listener->kind == Channel::Kind::kPipe) return fail("accept: not a listener");
    if (listener->kind == Channel::Kind::kSocket) {
        SOCKET s = accept(listener->sock, nullptr, nullptr);
        if (s == INVALID_SOCKET) return fail(wsa_error("accept", "accept"));
        Channel conn{Channel::Kind::kSocket};
        conn.sock = s;
        return add_channel(std::move(conn));
    }
    HANDLE waiting = listener->pipe;
    listener->pipe = nullptr;
    if (!waiting || waiting == INVALID_HANDLE_VALUE) waiting = pipe_instance(listener->pipe_name, false);
    if (waiting == INVALID_HANDLE_VALUE) return fail(win::last_error("accept: CreateNamedPipe"));
    // A client may have connected, written its word and closed before we got here
    // (ERROR_NO_DATA): what it wrote is still there to read.
    if (!ConnectNamedPipe(waiting, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED &&
        GetLastError() != ERROR_NO_DATA) {
        std::string error = win::last_error("accept: ConnectNamedPipe");
        CloseHandle(waiting);
        return fail(error);
    }
    // The next client finds an instance waiting; should this fail, the next accept retries.
    HANDLE next = pipe_instance(listener->pipe_name, false);
    listener->pipe = next == INVALID_HANDLE_VALUE ? nullptr : next;
    Channel conn{Channel::Kind::kPipe};
    conn.pipe = waiting;
    return add_channel(std::move(conn));
}

Result<int> connect_local(const std::string& path) {
    const std::string what = "dial unix " + path;
    if (path.empty()) return fail(what + ": invalid socket path");
    bool unsupported = false;
    SOCKET s = unix_socket(unsupported);
    if (s == INVALID_SOCKET && !unsupported) return fail(wsa_error(what, "socket"));
    if (s != INVALID_SOCKET) {
        sockaddr_un addr;
        if (!make_address(path, addr)) {
            closesocket(s);
            return fail(what + ": invalid socket path");
        }
        if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            std::string error = wsa_error(what, "connect");
            closesocket(s);
            return fail(error);
        }
        Channel conn{Channel::Kind::kSocket};
        conn.sock = s;
        return add_channel(std::move(conn));
    }
    std::wstring name = win::widen(control_pipe_name(path));
    // Identification only: the service may learn who we are but cannot act as us.
    for (int attempt = 0;; ++attempt) {
        HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            Channel conn{Channel::Kind::kPipe};
            conn.pipe = h;
            return add_channel(std::move(conn));
        }
        // Every instance busy: the service is between two accepts.
        if (GetLastError() != ERROR_PIPE_BUSY || attempt == 10)
            return fail(win::last_error(what + ": connect"));
        WaitNamedPipeW(name.c_str(), 500);
    }
}

Result<std::string> read_once(int fd, std::size_t max) {
    auto channel = find_channel(fd);
    if (!channel) return fail("read: invalid descriptor");
    std::string buf(max, '\0');
    if (channel->kind == Channel::Kind::kSocket) {
        int n = recv(channel->sock, buf.data(), static_cast<int>(buf.size()), 0);
        if (n < 0 && WSAGetLastError() == WSAETIMEDOUT) return fail("read: timed out");
        if (n < 0) return fail(wsa_error("read", "recv"));
        if (n == 0) return fail("EOF");
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }
    // A pipe read cannot be given a time limit: wait for bytes (or the writer's end) by
    // looking, then read what is there.
    if (channel->timeout_ms > 0) {
        const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(channel->timeout_ms);
        DWORD available = 0;
        while (PeekNamedPipe(channel->pipe, nullptr, 0, nullptr, &available, nullptr) &&
               available == 0) {
            if (GetTickCount64() >= deadline) return fail("read: timed out");
            Sleep(10);
        }
    }
    DWORD n = 0;
    if (!ReadFile(channel->pipe, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
        // The writer closed: what it wrote before has been read already.
        if (GetLastError() == ERROR_BROKEN_PIPE) return fail("EOF");
        return fail(win::last_error("read"));
    }
    if (n == 0) return fail("EOF");
    buf.resize(n);
    return buf;
}

Status send_all(int fd, std::string_view data) {
    auto channel = find_channel(fd);
    if (!channel) return fail("write: invalid descriptor");
    if (channel->kind != Channel::Kind::kSocket) {
        if (!win::write_handle(channel->pipe, data)) return fail(win::last_error("write"));
        return {};
    }
    while (!data.empty()) {
        int chunk = data.size() > 0x10000000 ? 0x10000000 : static_cast<int>(data.size());
        int n = send(channel->sock, data.data(), chunk, 0);
        if (n < 0 && WSAGetLastError() == WSAETIMEDOUT) return fail("write: timed out");
        if (n < 0) return fail(wsa_error("write", "send"));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status set_io_timeout(int fd, int ms) {
    auto channel = find_channel(fd);
    if (!channel) return fail("setsockopt: invalid descriptor");
    if (channel->kind != Channel::Kind::kSocket) {
        channel->timeout_ms = ms;
        return {};
    }
    DWORD value = static_cast<DWORD>(ms);
    for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
        if (setsockopt(channel->sock, SOL_SOCKET, option, reinterpret_cast<const char*>(&value),
                       sizeof value) != 0)
            return fail(wsa_error("setsockopt", "setsockopt"));
    }
    return {};
}

Status close_fd(int fd) {
    auto channel = take_channel(fd);
    if (!channel) return fail("close: invalid descriptor");
    if (channel->kind == Channel::Kind::kSocket) {
        if (closesocket(channel->sock) != 0) return fail(wsa_error("close", "closesocket"));
        return {};
    }
    if (channel->pipe && !CloseHandle(channel->pipe)) return fail(win::last_error("close"));
    return {};
}

}  // namespace certnook::platform
