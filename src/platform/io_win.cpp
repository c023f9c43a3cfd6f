#include "platform/io.h"

#include <fcntl.h>
#include <io.h>

#include <cstring>
#include <mutex>
#include <ctime>

#include "platform/win_api.h"

namespace certnook::platform {
namespace {

std::mutex& standard_stream_lock(int fd) {
    static std::mutex locks[3];
    return locks[fd];
}


HANDLE handle_of(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

bool is_console(HANDLE h) {
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode);
}

// The C runtime must not turn "\n" into "\r\n" on pipes and files, for our own output and
// for any library that writes through stdio: bytes out are the bytes we meant. A console
// gets colours through escape sequences where it understands them.
struct StandardStreams {
    StandardStreams() {
        for (int fd : {0, 1, 2}) _setmode(fd, _O_BINARY);
        for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
            HANDLE h = GetStdHandle(which);
            DWORD mode = 0;
            if (is_console(h) && GetConsoleMode(h, &mode))
                SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
        }
    }
} const standard_streams;

// A console takes UTF-16 text: UTF-8 bytes through WriteFile come out garbled there.
bool write_console(HANDLE h, std::string_view data) {
    std::wstring text = win::widen(data);
    std::wstring_view left = text;
    while (!left.empty()) {
        DWORD chunk = left.size() > 8192 ? 8192 : static_cast<DWORD>(left.size());
        // Never split a surrogate pair between two calls.
        if (chunk < left.size() && left[chunk - 1] >= 0xD800 && left[chunk - 1] <= 0xDBFF) --chunk;
        DWORD n = 0;
        if (!WriteConsoleW(h, left.data(), chunk, &n, nullptr) || n == 0) return false;
        left.remove_prefix(n);
    }
    return true;
}

LineRead read_console_line(HANDLE h, std::string& line, std::string& error) {
    std::wstring wide;
    // One character at a time, like the byte-wise pipe read: what was typed ahead stays in
    // the console's buffer for the next question.
    while (true) {
        wchar_t c = 0;
        DWORD n = 0;
        if (!ReadConsoleW(h, &c, 1, &n, nullptr)) {
            error = win::error_text(GetLastError());
            return LineRead::kError;
        }
        if (n == 0) return wide.empty() ? LineRead::kEnd : LineRead::kLine;
        wide.push_back(c);
        if (c == L'\n') break;
    }
    // Enter gives "\r\n"; Ctrl+Z then Enter is the console's end of input.
    if (wide.size() >= 2 && wide[wide.size() - 2] == L'\r') wide.erase(wide.size() - 2, 1);
    if (wide == L"\x1a\n") return LineRead::kEnd;
    line = win::narrow(wide);
    return LineRead::kLine;
}

}  // namespace

bool write_all(int fd, std::string_view data) {
    // A line longer than the pipe's atomic size, or one written while the reader pauses, goes
    // out in several writes: no other thread's line may come between them.
    std::unique_lock<std::mutex> whole;
    if (fd == 1 || fd == 2) whole = std::unique_lock(standard_stream_lock(fd));
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return false;
    if (data.empty()) return true;
    if (is_console(h)) return write_console(h, data);
    return win::write_handle(h, data);
}

LineRead read_stdin_line(std::string& line, std::string& error) {
    line.clear();
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    if (is_console(h)) return read_console_line(h, line, error);
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return LineRead::kEnd;
    // Byte at a time: lines typed ahead must stay in the pipe for the next question.
    while (true) {
        char c;
        DWORD n = 0;
        if (!ReadFile(h, &c, 1, &n, nullptr)) {
            DWORD err = GetLastError();
            if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF)
                return line.empty() ? LineRead::kEnd : LineRead::kLine;
            error = win::error_text(err);
            return LineRead::kError;
        }
        if (n == 0) return line.empty() ? LineRead::kEnd : LineRead::kLine;
        line.push_back(c);
        if (c == '\n') return LineRead::kLine;
    }
}

void redirect_standard_streams(int out_fd, int err_fd) {
    // The C runtime's descriptors for our own writes, the process's handles for libraries.
    const int fds[2][2] = {{out_fd, 1}, {err_fd, 2}};
    for (const auto& [from, to] : fds) {
        if (from < 0 || _dup2(from, to) != 0) continue;
        _setmode(to, _O_BINARY);
        SetStdHandle(to == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, handle_of(to));
    }
}

bool is_terminal(int fd) {
    return is_console(handle_of(fd));
}

LocalTime local_now() {
    return local_time(static_cast<long long>(std::time(nullptr)));
}

LocalTime local_time(long long unix_seconds) {
    __time64_t t = static_cast<__time64_t>(unix_seconds);
    std::tm tm{};
    _localtime64_s(&tm, &t);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string errno_text(int err) {
    return std::strerror(err);
}

}  // namespace certnook::platform
