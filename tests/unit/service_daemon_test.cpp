#include "service/daemon.h"

#include <gtest/gtest.h>

#include <climits>

#include "base/strings.h"
#include "log/capture.h"
#include "platform/process.h"
#include "service_test_support.h"
#include "support/platform_quirks.h"

namespace certnook::service {
namespace {

using testing_support::os_error_text;
using testing_support::ScratchDirTest;

struct PidCase {
    std::string content;
    long long pid;      // when parsed
    const char* error;  // nullptr when parsed
};

class ParsePid : public ::testing::TestWithParam<PidCase> {};

TEST_P(ParsePid, AcceptsExactlyASignAndDigits) {
    auto pid = parse_pid(GetParam().content);
    if (GetParam().error) {
        ASSERT_FALSE(pid) << *pid;
        EXPECT_EQ(pid.error().message, GetParam().error);
    } else {
        ASSERT_TRUE(pid) << pid.error().message;
        EXPECT_EQ(*pid, GetParam().pid);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Contents, ParsePid,
    ::testing::Values(PidCase{"4242", 4242, nullptr}, PidCase{"+17", 17, nullptr},
                      PidCase{"-3", -3, nullptr}, PidCase{"007", 7, nullptr},
                      PidCase{"9223372036854775807", LLONG_MAX, nullptr},
                      PidCase{"4242\n", 0, "parsing \"4242\\n\": invalid syntax"},
                      PidCase{" 4242", 0, "parsing \" 4242\": invalid syntax"},
                      PidCase{"", 0, "parsing \"\": invalid syntax"},
                      PidCase{"-", 0, "parsing \"-\": invalid syntax"},
                      PidCase{"0x10", 0, "parsing \"0x10\": invalid syntax"},
                      PidCase{"9223372036854775808", 0,
                              "parsing \"9223372036854775808\": value out of range"}));

TEST(BackgroundMark, IsExactlyTheOneCharacterOne) {
    EXPECT_TRUE(is_background_mark("1"));
    for (const char* other : {"", "01", " 1", "1 ", "true", "2"}) {
        EXPECT_FALSE(is_background_mark(other)) << other;
    }
    EXPECT_FALSE(is_background_mark(nullptr));
}

TEST(LaunchRecord, RunsOurExecutableFromItsDirectoryWithTheMarkLast) {
    auto launch =
        BuildLaunchRecord("/opt/certnook/bin/certnook", {"./certnook", "start", "extra"},
                          {"PATH=/bin", "GO_DAEMON=0", "GO_DAEMONX=keep", "go_daemon=2",
                           "HOME=/root"},
                          7, 8);
    EXPECT_EQ(launch.program, "/opt/certnook/bin/certnook");
    EXPECT_EQ(launch.args, (std::vector<std::string>{"./certnook", "start", "extra"}));
    EXPECT_EQ(launch.working_dir, "/opt/certnook/bin");
#ifdef _WIN32
    // Windows variable names ignore letter case: go_daemon is the same variable.
    EXPECT_EQ(launch.env, (std::vector<std::string>{"PATH=/bin", "GO_DAEMONX=keep", "HOME=/root",
                                                    "GO_DAEMON=1"}));
#else
    EXPECT_EQ(launch.env, (std::vector<std::string>{"PATH=/bin", "GO_DAEMONX=keep", "go_daemon=2",
                                                    "HOME=/root", "GO_DAEMON=1"}));
#endif
    EXPECT_EQ(launch.stdout_fd, 7);
    EXPECT_EQ(launch.stderr_fd, 8);
}

class PidFile : public ScratchDirTest {
  protected:
    // isRunning's answer and the log messages it wrote.
    std::pair<bool, std::vector<std::string>> is_running() {
        log::LogCapture lines;
        bool running = isRunning();
        return {running, lines.messages()};
    }
};

TEST_F(PidFile, MissingFileIsNotRunning) {
    auto [running, log] = is_running();
    EXPECT_FALSE(running);
    EXPECT_EQ(log, (std::vector<std::string>{
                       "Checking if daemon is running...", "Reading PID file...",
                       "Failed to read PID file: open certnook.pid: " +
                           os_error_text("No such file or directory", 2 /*ERROR_FILE_NOT_FOUND*/)}));
}

TEST_F(PidFile, OwnProcessIsRunning) {
    const long long me = platform::current_pid();
    write("certnook.pid", std::to_string(me));
    auto [running, log] = is_running();
    EXPECT_TRUE(running);
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[2], "PID file content: " + std::to_string(me));
    EXPECT_EQ(log[3], "PID: " + std::to_string(me));
    EXPECT_EQ(log[4].rfind("Found process: &{Pid:" + std::to_string(me) + " ", 0), 0u) << log[4];
}

struct NotRunningCase {
    std::string content;
    std::vector<std::string> tail;  // the log after "Reading PID file..."
};

#ifdef _WIN32
std::vector<std::string> not_found_tail(const std::string& pid) {
    return {"PID file content: " + pid, "PID: " + pid, "Found process: <nil>",
            "Failed to find process: OpenProcess: " +
                os_error_text("", 87 /*ERROR_INVALID_PARAMETER*/)};
}
#endif

class PidFileNotRunning : public PidFile, public ::testing::WithParamInterface<NotRunningCase> {};

TEST_P(PidFileNotRunning, LogsWhy) {
    write("certnook.pid", GetParam().content);
    auto [running, log] = is_running();
    EXPECT_FALSE(running);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(log.begin() + 2, log.end()), GetParam().tail);
}

INSTANTIATE_TEST_SUITE_P(
    Contents, PidFileNotRunning,
    ::testing::Values(
        // The content line carries the file's own line end; no extra one is added.
        NotRunningCase{
            "123\n",
            {"PID file content: 123", "Failed to parse PID: parsing \"123\\n\": invalid syntax"}},
#ifdef _WIN32
        // Windows looks every ID up with OpenProcess, by its low 32 bits (4294967297 is 1);
        // none of these names a process there.
        NotRunningCase{"0", not_found_tail("0")}, NotRunningCase{"-1", not_found_tail("-1")},
        NotRunningCase{"4294967297", not_found_tail("4294967297")},
        NotRunningCase{"2147483647", not_found_tail("2147483647")}),
#else
        NotRunningCase{"0",
                       {"PID file content: 0", "PID: 0", "Found process: <nil>",
                        "Failed to find process: invalid process ID 0"}},
        NotRunningCase{"-1",
                       {"PID file content: -1", "PID: -1", "Found process: <nil>",
                        "Failed to find process: invalid process ID -1"}},
        NotRunningCase{"4294967297",
                       {"PID file content: 4294967297", "PID: 4294967297", "Found process: <nil>",
                        "Failed to find process: invalid process ID 4294967297"}},
        NotRunningCase{"2147483647",
                       {"PID file content: 2147483647", "PID: 2147483647", "Found process: <nil>",
                        "Failed to find process: kill: No such process"}}),
#endif
    [](const auto& test) { return "Case" + std::to_string(test.index); });

}  // namespace
}  // namespace certnook::service
