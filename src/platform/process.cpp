/*
 * Starts programs with posix_spawn and follows them to their end. spawn_process returns at once
 * with a process ID that child_has_ended can poll; run_shell builds on it and blocks until the
 * command is done. run_shell_bounded does its own spawn, because it also needs a pipe for the
 * output and a process group it can kill at the time limit. In both spawns the child gets
 * /dev/null as input, no descriptor above 2 and default signal handling. The posix_spawn calls
 * return their error code, which is why rc and not errno is reported for them.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/strings.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace certnook::platform {
namespace {

std::string errno_message(const char* op, int err) {
    return std::string(op) + ": " + std::strerror(err);
}

// Closes a descriptor when it goes out of scope.
struct FdGuard {
    // -1 stands for no descriptor, and the destructor then does nothing.
    int fd = -1;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

// A close-on-exec copy numbered 3 or above, so that placing it on 1 or 2 in the child can never
// collide with the child's own standard descriptors.
int high_copy(int fd) {
    return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

// The pointers borrow from texts, which must stay alive and unchanged until posix_spawn returns.
// The closing null marks the end of the array, as exec expects.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

Result<long long> spawn_process(const LaunchRecord& launch) {
    // These copies belong to the parent and close on return; the caller's own descriptors stay
    // open.
    FdGuard out{high_copy(launch.stdout_fd)};
    FdGuard err{high_copy(launch.stderr_fd)};
    // A negative descriptor in the launch record asks for /dev/null, so a copy of -1 is an error
    // only when a real descriptor was given.
    if ((launch.stdout_fd >= 0 && out.fd < 0) || (launch.stderr_fd >= 0 && err.fd < 0))
        return fail(errno_message("fcntl", errno));

    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0)
        return fail(errno_message("posix_spawn_file_actions_init", rc));
    posix_spawnattr_t attr;
    if (int rc = posix_spawnattr_init(&attr); rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return fail(errno_message("posix_spawnattr_init", rc));
    }

    // The child carries out these actions in the order they are added. The copies onto 1 and 2
    // must come before the close from 3 upwards, which also closes the copies' sources. Once one
    // call fails, rc stops the later ones and the spawn itself.
    int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) {
        rc = out.fd >= 0 ? posix_spawn_file_actions_adddup2(&actions, out.fd, 1)
                         : posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (rc == 0) {
        rc = err.fd >= 0 ? posix_spawn_file_actions_adddup2(&actions, err.fd, 2)
                         : posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // No other descriptor reaches the child, close-on-exec or not.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The directory changes before the program is executed, so a relative program path is looked
    // up from working_dir.
    if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&actions, launch.working_dir.c_str());

    // Start from a clean signal state: nothing blocked, default dispositions.
    sigset_t empty, all;
    // Blocked and ignored signals survive exec, so without this the child would inherit the
    // parent's choices. The mask and default set take effect only through the flags below.
    sigemptyset(&empty);
    sigfillset(&all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &empty);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    if (rc == 0) {
        auto argv = c_strings(launch.args);
        auto envp = c_strings(launch.env);
        rc = posix_spawn(&pid, launch.program.c_str(), &actions, &attr, argv.data(), envp.data());
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // A failed file action, such as a missing working directory, is reported here too, not just a
    // failed exec.
    if (rc != 0) return fail("fork/exec " + launch.program + ": " + std::strerror(rc));
    return static_cast<long long>(pid);
}

Result<ProcessInfo> find_process(long long pid) {
    // kill reads 0 and negative numbers as process groups, and a number too large for pid_t would
    // be cut to some other process's ID.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return fail(strprintf("invalid process ID %lld", pid));
    // Signal 0 sends nothing and just checks. A process that exists but may not be signalled by
    // this user also gives an error.
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return fail(errno_message("kill", errno));
    ProcessInfo info;
    info.pid = pid;
    // The name is optional: if it cannot be read, the result still holds the pid. Linux cuts comm
    // to 15 characters and ends it with a newline.
    if (auto comm = read_file(strprintf("/proc/%lld/comm", pid))) {
        info.name = *comm;
        while (!info.name.empty() && info.name.back() == '\n') info.name.pop_back();
    }
    return info;
}

// Does not block: waitpid gives 0 while the child runs. A true answer for an ended child also
// reaps it, so its exit status is gone afterwards.
bool child_has_ended(long long pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // ECHILD: already reaped, or not ours to wait for; either way nothing is left to watch.
    return r == static_cast<pid_t>(pid) || (r < 0 && errno == ECHILD);
}

Result<int> run_shell(const std::string& command) {
    auto cwd = current_dir();
    if (!cwd) return std::unexpected(cwd.error());
    // The command shares this process's standard output and error (1 and 2), and gets its current
    // directory and environment.
    LaunchRecord launch{"/bin/sh", {"sh", "-c", command}, *cwd, environment(), 1, 2};
    auto pid = spawn_process(launch);
    if (!pid) return std::unexpected(pid.error());
    int status = 0;
    while (::waitpid(static_cast<pid_t>(*pid), &status, 0) < 0) {
        if (errno != EINTR) return fail(errno_message("waitpid", errno));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

// Reads what the pipe holds now into `run` (up to the cap; the rest is read and dropped),
// a bounded amount per call so that a command that writes without end still meets its limit.
// False once the pipe is at its end or broken.
bool drain_pipe(int fd, BoundedRun& run, int wait_ms) {
    // At most 64 reads of 4096 bytes, 262144 bytes per call, before the caller gets to check its
    // deadline again.
    for (int reads = 0; reads < 64; ++reads) {
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, wait_ms);
        if (n < 0 && errno == EINTR) continue;
        // 0 means that nothing came in time and the pipe is still open; a negative value is a real
        // poll failure.
        if (n <= 0) return n == 0;
        char buf[4096];
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return false;
        // The inner min keeps the unsigned subtraction from wrapping. With 100 bytes of room and
        // 4096 read, 100 are kept and truncated is set. Reading goes on past the cap so that the
        // command does not block on a full pipe.
        const size_t room = kBoundedOutputMax - std::min(run.output.size(), kBoundedOutputMax);
        run.output.append(buf, std::min(room, static_cast<size_t>(got)));
        if (static_cast<size_t>(got) > room) run.truncated = true;
        wait_ms = 0;  // take the rest that is there, without waiting for more
    }
    return true;
}

// Follows the shell's convention: a command that exits with 3 gives 3, one killed by signal 9
// gives 128 + 9 = 137.
int exit_code(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// Runs the command with standard output and error joined in one pipe, and alternates between
// checking for its end and emptying that pipe. Running out of time is not an error: the result
// then has timed_out set and holds the output gathered so far.
Result<BoundedRun> run_shell_bounded(const std::string& command,
                                     const std::vector<std::string>& env,
                                     std::chrono::milliseconds limit) {
    auto cwd = current_dir();
    if (!cwd) return std::unexpected(cwd.error());
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(errno_message("pipe", errno));
    FdGuard reader{ends[0]};
    pid_t pid = 0;
    {
        // The parent's write end closes with this block. If it stayed open, the reader would never
        // see the end of the pipe, even with the command gone.
        FdGuard writer{ends[1]};
        posix_spawn_file_actions_t actions;
        if (int rc = posix_spawn_file_actions_init(&actions); rc != 0)
            return fail(errno_message("posix_spawn_file_actions_init", rc));
        posix_spawnattr_t attr;
        if (int rc = posix_spawnattr_init(&attr); rc != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return fail(errno_message("posix_spawnattr_init", rc));
        }
        int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, writer.fd, 1);
        if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, writer.fd, 2);
        // Listening sockets, the store's lock files, log files: none reaches the command.
        if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
        sigset_t empty, all;
        sigemptyset(&empty);
        sigfillset(&all);
        if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &empty);
        if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
        // A group of its own, so that the limit ends what the command started too.
        if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
        if (rc == 0)
            rc = posix_spawnattr_setflags(
                &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
        if (rc == 0) {
            std::vector<std::string> args{"sh", "-c", command};
            auto argv = c_strings(args);
            auto envp = c_strings(env);
            rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv.data(), envp.data());
        }
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return fail(std::string("fork/exec /bin/sh: ") + std::strerror(rc));
    }

    BoundedRun run;
    // The steady clock keeps changes to the system time from stretching or shortening the limit,
    // which counts from after the spawn.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool pipe_open = true;
    for (;;) {
        int status = 0;
        // Checked before the deadline, so a command that ended just in time is reported with its
        // own status.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        if (r == pid) {
            run.status = exit_code(status);
            break;
        }
        if (r < 0) return fail(errno_message("waitpid", errno));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Less than a full millisecond left rounds down to 0 and counts as expired. The group's ID
        // equals pid, so the negative number reaches what the command started as well; the wait
        // that follows reaps the shell.
        if (left.count() <= 0) {
            ::kill(-pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            run.timed_out = true;
            run.status = exit_code(status);
            break;
        }
        // With 500 ms left the wait is 20 ms, with 7 left it is 7, so an ended command is noticed
        // soon and the deadline is not overslept.
        const int slice = static_cast<int>(std::min<long long>(left.count(), 20));
        // A command may close its output and keep running. The pipe would then report its end at
        // once each time, so the loop sleeps through the slice instead of spinning.
        if (pipe_open)
            pipe_open = drain_pipe(reader.fd, run, slice);
        else
            ::poll(nullptr, 0, slice);
    }
    // What the command wrote before it ended; a background process that keeps the pipe open
    // is not waited for.
    if (pipe_open) drain_pipe(reader.fd, run, 0);
    return run;
}

// Copies the texts, the program name in front included, so the result does not depend on argv.
std::vector<std::string> program_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

long long current_pid() {
    return static_cast<long long>(::getpid());
}

// Ends the process without running atexit handlers or flushing stdio buffers, so output still held
// there is lost.
void exit_now(int status) {
    ::_exit(status);
}

}  // namespace certnook::platform
