#include "platform/io.h"

#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <ctime>

namespace certnook::platform {
namespace {

std::mutex& standard_stream_lock(int fd) {
    static std::mutex locks[3];
    return locks[fd];
}

}  // namespace

bool write_all(int fd, std::string_view data) {
    // A line longer than the pipe's atomic size, or one written while the reader pauses, goes
    // out in several writes: no other thread's line may come between them.
    std::unique_lock<std::mutex> whole;
    if (fd == 1 || fd == 2) whole = std::unique_lock(standard_stream_lock(fd));
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

LineRead read_stdin_line(std::string& line, std::string& error) {
    line.clear();
    // Byte at a time: lines typed ahead must stay in the pipe for the next question.
    while (true) {
        char c;
        ssize_t n = ::read(0, &c, 1);
        if (n == 0) return line.empty() ? LineRead::kEnd : LineRead::kLine;
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            return LineRead::kError;
        }
        line.push_back(c);
        if (c == '\n') return LineRead::kLine;
    }
}

void redirect_standard_streams(int out_fd, int err_fd) {
    if (out_fd >= 0) (void)::dup2(out_fd, 1);
    if (err_fd >= 0) (void)::dup2(err_fd, 2);
}

bool is_terminal(int fd) {
    return ::isatty(fd) == 1;
}

LocalTime local_now() {
    return local_time(static_cast<long long>(std::time(nullptr)));
}

LocalTime local_time(long long unix_seconds) {
    std::time_t now = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string errno_text(int err) {
    return std::strerror(err);
}

}  // namespace certnook::platform
