// POSIX processes and sockets; platform_win_test.cpp covers the Windows build.
#ifndef _WIN32
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <thread>

#include "platform/fs.h"
#include "service_test_support.h"

namespace certnook::platform {
namespace {

using testing_support::ScratchDirTest;

struct RefusedPid {
    long long pid;
};

class FindProcessRefuses : public ::testing::TestWithParam<RefusedPid> {};

// kill() reads 0 and negative numbers as process groups (-1: every process we may signal);
// such IDs must never reach it.
TEST_P(FindProcessRefuses, WithoutAskingTheSystem) {
    auto found = find_process(GetParam().pid);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message, "invalid process ID " + std::to_string(GetParam().pid));
}

INSTANTIATE_TEST_SUITE_P(Ids, FindProcessRefuses,
                         ::testing::Values(RefusedPid{0}, RefusedPid{-1}, RefusedPid{-2},
                                           RefusedPid{LLONG_MIN},
                                           RefusedPid{static_cast<long long>(INT_MAX) + 1},
                                           // low 32 bits are our own PID: must not alias it
                                           RefusedPid{(1LL << 32) + 1}));

TEST(FindProcess, FindsItselfWithItsName) {
    auto found = find_process(current_pid());
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->pid, current_pid());
    EXPECT_FALSE(found->name.empty());
}

TEST(FindProcess, ReportsAnIdNoProcessHas) {
    // pid_max on Linux is at most 2^22, so this ID fits pid_t but no process can hold it.
    auto found = find_process(INT_MAX);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message, "kill: No such process");
}

class SpawnProcess : public ScratchDirTest {
  protected:
    // Runs a shell script through spawn_process and waits for the file it writes last.
    void run_script(const std::string& script, LaunchRecord launch) {
        launch.program = "/bin/sh";
        launch.args = {"sh", "-c", script + "; echo done > " + (root_ / "finished").string()};
        auto pid = spawn_process(launch);
        ASSERT_TRUE(pid) << pid.error().message;
        EXPECT_GT(*pid, 0);
        for (int i = 0; i < 500 && !std::filesystem::exists(root_ / "finished"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(std::filesystem::exists(root_ / "finished"));
    }
};

TEST_F(SpawnProcess, GivesTheChildExactlyItsLaunchRecord) {
    std::filesystem::create_directory(root_ / "work");
    int out = open_append((root_ / "out.txt").string(), 0644);
    int err = open_append((root_ / "err.txt").string(), 0644);
    ASSERT_GE(out, 0);
    ASSERT_GE(err, 0);
    // A descriptor without close-on-exec: the child must not get it either.
    int stray = ::open((root_ / "stray.txt").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(stray, 3);

    LaunchRecord launch;
    launch.working_dir = (root_ / "work").string();
    launch.env = {"ONLY_THIS=yes", "PATH=/usr/bin:/bin"};
    launch.stdout_fd = out;
    launch.stderr_fd = err;
    run_script(
        "ls /proc/self/fd > fds.txt; pwd > cwd.txt; env | sort > env.txt;"
        " cat > stdin.txt; echo to-out; echo to-err >&2",
        launch);

    EXPECT_EQ(read("work/cwd.txt"), (root_ / "work").string() + "\n");
    std::string env = read("work/env.txt");
    EXPECT_NE(env.find("ONLY_THIS=yes\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("HOME="), std::string::npos) << env;
    // The three standard descriptors and nothing else (3 is the directory ls itself opens).
    EXPECT_EQ(read("work/fds.txt"), "0\n1\n2\n3\n");
    EXPECT_EQ(read("work/stdin.txt"), "");
    EXPECT_EQ(read("out.txt"), "to-out\n");
    EXPECT_EQ(read("err.txt"), "to-err\n");
    ::close(stray);
    ::close(out);
    ::close(err);
}

TEST_F(SpawnProcess, UsesTheNullDeviceForAMissingLogFile) {
    LaunchRecord launch;
    launch.working_dir = root_.string();
    launch.env = {"PATH=/usr/bin:/bin"};
    run_script("readlink /proc/self/fd/0 /proc/self/fd/2 > links.txt", launch);
    EXPECT_EQ(read("links.txt"), "/dev/null\n/dev/null\n");
}

TEST_F(SpawnProcess, ReportsAProgramThatCannotRun) {
    LaunchRecord launch;
    launch.program = (root_ / "missing").string();
    launch.args = {"missing"};
    launch.working_dir = root_.string();
    auto pid = spawn_process(launch);
    ASSERT_FALSE(pid);
    EXPECT_NE(pid.error().message.find("No such file or directory"), std::string::npos)
        << pid.error().message;
}

}  // namespace
}  // namespace certnook::platform
#endif  // _WIN32
