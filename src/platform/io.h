#pragma once
// Raw descriptor I/O. The only place (with the rest of platform/) that touches OS headers.
#include <string>
#include <string_view>

#include "base/result.h"

namespace certnook::platform {

// Writes all bytes to the descriptor with as few write(2) calls as the kernel allows
// (one for any log line); retries on EINTR and short writes.
bool write_all(int fd, std::string_view data);
inline bool write_stderr(std::string_view data) {
    return write_all(2, data);
}
inline bool write_stdout(std::string_view data) {
    return write_all(1, data);
}

// Reads one line from standard input up to and including its line feed, unbuffered beyond
// that line so a child process or later reader sees the rest. Empty result at end of input.
enum class LineRead { kLine, kEnd, kError };
LineRead read_stdin_line(std::string& line, std::string& error);

bool is_terminal(int fd);

// Makes the descriptors this process's standard output and error (one that is -1 leaves its
// stream as it is): for a process that has none of its own, as a Windows service.
void redirect_standard_streams(int out_fd, int err_fd);

// The local wall clock split into calendar fields.
struct LocalTime {
    int year, month, day, hour, minute, second;
};
LocalTime local_now();
LocalTime local_time(long long unix_seconds);

// strerror text for an errno value.
std::string errno_text(int err);

}  // namespace certnook::platform
