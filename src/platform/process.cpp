#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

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

std::vector<char*> c_strings(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

Result<long long> spawn_process(const LaunchRecord& launch) {
    FdGuard out{high_copy(launch.stdout_fd)};
    FdGuard err{high_copy(launch.stderr_fd)};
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
    if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&actions, launch.working_dir.c_str());

    // Start from a clean signal state: nothing blocked, default dispositions.
    sigset_t empty, all;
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
    if (rc != 0) return fail("fork/exec " + launch.program + ": " + std::strerror(rc));
    return static_cast<long long>(pid);
}

Result<ProcessInfo> find_process(long long pid) {
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return fail(strprintf("invalid process ID %lld", pid));
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return fail(errno_message("kill", errno));
    ProcessInfo info;
    info.pid = pid;
    if (auto comm = read_file(strprintf("/proc/%lld/comm", pid))) {
        info.name = *comm;
        while (!info.name.empty() && info.name.back() == '\n') info.name.pop_back();
    }
    return info;
}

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
    LaunchRecord launch{"/bin/sh", {"sh", "-c", command}, *cwd, environment(), 1, 2};
    auto pid = spawn_process(launch);
    if (!pid) return std::unexpected(pid.error());
    int status = 0;
    while (::waitpid(static_cast<pid_t>(*pid), &status, 0) < 0) {
        if (errno != EINTR) return fail(errno_message("waitpid", errno));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

long long current_pid() {
    return static_cast<long long>(::getpid());
}

void exit_now(int status) {
    ::_exit(status);
}

}  // namespace certnook::platform
