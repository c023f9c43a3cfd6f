#pragma once
// Processes: starting a detached copy of ourselves, looking a process up by ID, ending our own.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"

namespace certnook::platform {

// Everything the new process gets. It inherits exactly three descriptors: standard input from
// the null device and the two given descriptors as standard output and error (the null device
// in place of one that is -1). Same user, session and process group as the caller.
struct LaunchRecord {
    std::string program;            // absolute path of the executable
    std::vector<std::string> args;  // program name first
    std::string working_dir;
    std::vector<std::string> env;  // "NAME=value" texts, the whole environment
    int stdout_fd = -1;
    int stderr_fd = -1;
};

// Starts the process without waiting for it; returns its ID.
Result<long long> spawn_process(const LaunchRecord& launch);

struct ProcessInfo {
    long long pid = 0;
    std::string name;  // the command name the system reports, empty when unknown
};

// Whether a process with this ID exists and we may signal it (kill with signal 0). IDs of 0
// or below, or beyond what the system's process ID type holds, are refused without a system
// call: kill() would read them as process groups.
Result<ProcessInfo> find_process(long long pid);

long long current_pid();

// The program's arguments as UTF-8, program name first: `argv` itself on POSIX; on Windows
// the UTF-16 command line split again, since `argv` there is in the ANSI code page.
std::vector<std::string> program_arguments(int argc, char** argv);

// The arguments after the program's name, as program_arguments gives them.
inline std::vector<std::string> command_arguments(int argc, char** argv) {
    std::vector<std::string> args = program_arguments(argc, argv);
    if (!args.empty()) args.erase(args.begin());
    return args;
}

// For a child we started: whether it has ended (reaping it), without waiting.
bool child_has_ended(long long pid);

// Runs `command` with /bin/sh -c in the working directory, with our environment and standard
// output and error, and waits for it: its exit status (128 + N when killed by signal N).
Result<int> run_shell(const std::string& command);

// A shell command run with a time limit and its output collected (hooks).
struct BoundedRun {
    int status = -1;         // exit status; 128 + N when killed by signal N (POSIX)
    bool timed_out = false;  // still running at the limit: its process group (Windows: its
                             // job) was killed
    std::string output;      // standard output and error together, the first kBoundedOutputMax
                             // bytes
    bool truncated = false;  // more came than that
};
inline constexpr size_t kBoundedOutputMax = 64 * 1024;

// Runs `command` with /bin/sh -c (Windows: cmd /d /s /c) in the working directory, with `env`
// as its whole environment, standard input from the null device and no other descriptor or
// handle of ours, in a process group (job) of its own. Waits until the shell ends or `limit`
// passes; then the whole group is killed. Processes the command leaves running in the
// background are left alone (POSIX), and what they write later is not collected.
Result<BoundedRun> run_shell_bounded(const std::string& command,
                                     const std::vector<std::string>& env,
                                     std::chrono::milliseconds limit);

// Ends the process at once with the status; nothing is flushed or cleaned up.
[[noreturn]] void exit_now(int status);

}  // namespace certnook::platform
