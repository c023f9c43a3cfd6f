/*
 * Finds out whether a background copy runs in this folder and prepares the launch of one. The PID
 * file's text becomes a number in parse_pid, run_state looks that number up as a process, and
 * isRunning narrows the answer to yes or no. Apart from the PID file, a file lock kept in a
 * function-local static marks the folder as taken. BuildLaunchRecord only fills in a record and
 * starts nothing.
 */
#include "service/daemon.h"

#include <cstring>
#include <optional>

#include "base/strings.h"
#include "json/writer.h"
#include "log/log.h"
#include "platform/env.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "service/files.h"

namespace certnook::service {

bool is_background_mark(const char* go_daemon_value) {
    // The null test comes first because strcmp must not be given a null pointer, which is what
    // getenv returns for an unset variable.
    return go_daemon_value && std::strcmp(go_daemon_value, "1") == 0;
}

Result<long long> parse_pid(const std::string& content) {
    long long pid = 0;
    if (parse_int64(content, pid)) return pid;
    // Tell an overlong number from text that is no number at all.
    bool digits_only = !content.empty();
    size_t first = (!content.empty() && (content[0] == '+' || content[0] == '-')) ? 1 : 0;
    // A sign with nothing after it, such as "-", has first == size == 1 and is invalid syntax;
    // "99999999999999999999" passes the loop and is reported as out of range.
    if (first == content.size()) digits_only = false;
    for (size_t i = first; i < content.size() && digits_only; ++i)
        digits_only = content[i] >= '0' && content[i] <= '9';
    return fail(strprintf("parsing %s: %s", json::quote(content).c_str(),
                          digits_only ? "value out of range" : "invalid syntax"));
}

Result<long long> readPID() {
    log::line("Reading PID file...");
    auto content = platform::read_file(kPidFile);
    if (!content) {
        log::line("Failed to read PID file: " + content.error().message);
        return std::unexpected(content.error());
    }
    log::line("PID file content: " + *content);
    auto pid = parse_pid(*content);
    if (!pid) {
        log::line("Failed to parse PID: " + pid.error().message);
        return pid;
    }
    log::linef("PID: %lld", *pid);
    return pid;
}

bool isRunning() {
    return run_state() == RunState::kRunning;
}

RunState run_state() {
    log::line("Checking if daemon is running...");
    // No PID file is a plain "not running"; one that is there but cannot be read is a question
    // left open, which `status` must not answer with "not running".
    const bool present = platform::path_state(kPidFile) != platform::PathState::kMissing;
    // This read only serves to tell unknown from not running; readPID reads the file again for the
    // number and writes the log lines.
    auto content = platform::read_file(kPidFile);
    auto pid = readPID();
    // Text that was read but is no number, such as "abc", gives kNotRunning.
    if (!pid) return present && !content ? RunState::kUnknown : RunState::kNotRunning;
    auto process = platform::find_process(*pid);
    if (!process) {
        log::line("Found process: <nil>");
        log::line("Failed to find process: " + process.error().message);
        return RunState::kNotRunning;
    }
    log::linef("Found process: &{Pid:%lld Name:%s}", process->pid, process->name.c_str());
    return RunState::kRunning;
}

Result<bool> HoldServiceLock() {
    // Kept until the process ends; a second call in the same process finds it held.
    static std::optional<platform::FileLock> held;
    if (held) return true;
    auto taken = platform::FileLock::try_acquire(kLockFile, platform::FileLock::Mode::kExclusive);
    if (!taken) return std::unexpected(taken.error());
    // Two layers: an error means the attempt itself failed, an empty optional that the lock is
    // held already.
    if (!*taken) return false;
    // Moved into the static, because a lock left in `taken` would be released on return.
    held = std::move(**taken);
    return true;
}

Result<bool> ServiceLockHeld(const std::string& lock_path) {
    auto taken = platform::FileLock::try_acquire(lock_path, platform::FileLock::Mode::kExclusive);
    if (!taken) return std::unexpected(taken.error());
    // A lock won here belongs to the local `taken` and goes with it.
    return !taken->has_value();
}

bool PidFileIsOurs() {
    auto content = platform::read_file(kPidFile);
    long long pid = 0;
    return content && parse_int64(*content, pid) && pid == platform::current_pid();
}

platform::LaunchRecord BuildLaunchRecord(const std::string& executable,
                                         const std::vector<std::string>& args,
                                         const std::vector<std::string>& environment,
                                         int out_log_fd, int err_log_fd) {
    platform::LaunchRecord launch;
    launch.program = executable;
    launch.args = args;
    launch.working_dir = platform::dir_name(executable);
    for (const std::string& entry : environment) {
        // An inherited GO_DAEMON would be ambiguous beside ours; ours is the one that counts.
        if (!platform::is_env_entry_named(entry, "GO_DAEMON")) launch.env.push_back(entry);
    }
    // Added after the filter, so the list has one GO_DAEMON entry, with the value
    // is_background_mark accepts.
    launch.env.push_back("GO_DAEMON=1");
    launch.stdout_fd = out_log_fd;
    launch.stderr_fd = err_log_fd;
    return launch;
}

}  // namespace certnook::service
