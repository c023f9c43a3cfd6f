// The Windows platform layer, run under Wine on the build machine. POSIX has its own tests
// (platform_process_test.cpp, platform_local_socket_test.cpp).
#ifdef _WIN32
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/env.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/io.h"
#include "platform/local_socket.h"
#include "platform/process.h"
#include "platform/staged_file.h"
#include "service_test_support.h"
#include "support/platform_quirks.h"

namespace certnook::platform {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDirTest;
using testing_support::under_wine;

// Exercises the platform functions against the running system: finding and starting processes,
// shell commands, path conversion, file modes, staged replacement, locks and the control channel.
// Failures come back as values whose message starts with the failed call or operation, so the
// tests compare that prefix with starts_with and leave the system's own wording open; a message
// shorter than the prefix simply compares unequal. File tests work in a scratch directory, root_,
// which relative names resolve against. A started child is observed through the log files it
// writes, and tests that depend on features Wine lacks skip themselves there.
bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

TEST(WinProcess, OpenProcessFindsUsAndNamesTheFailedCall) {
    auto self = find_process(current_pid());
    ASSERT_TRUE(self) << self.error().message;
    EXPECT_EQ(self->pid, current_pid());
    // The name is that of the executable file, extension included.
    EXPECT_NE(self->name.find(".exe"), std::string::npos) << self->name;

    // Only the low 32 bits are the Windows process ID.
    auto aliased = find_process((1LL << 32) + current_pid());
    ASSERT_TRUE(aliased) << aliased.error().message;

    // Both values have zero in their low 32 bits, so both ask for process ID 0, which OpenProcess
    // refuses.
    for (long long pid : {0LL, 1LL << 32}) {
        auto none = find_process(pid);
        ASSERT_FALSE(none);
        EXPECT_TRUE(starts_with(none.error().message, "OpenProcess: ")) << none.error().message;
        // Something must follow the prefix: the system's text for the error code.
        EXPECT_GT(none.error().message.size(), std::string("OpenProcess: ").size());
        // Windows message texts normally end in a line break, which has to be trimmed before the
        // text goes into an error.
        EXPECT_NE(none.error().message.back(), '\n');
    }
}

// Fixture for tests that start children. They run cmd.exe by its full path, so no PATH search is
// involved.
class WinSpawn : public ScratchDirTest {
  protected:
    static std::string cmd_exe() {
        wchar_t dir[MAX_PATH];
        // The returned length excludes the terminating null, so the first n characters are exactly
        // the path.
        UINT n = GetSystemDirectoryW(dir, MAX_PATH);
        return fs::path(std::wstring(dir, n)).string() + "\\cmd.exe";
    }
    // Waits for the file to hold `marker`.
    std::string wait_for(const std::string& name, const std::string& marker) {
        std::string text;
        // Polls up to 500 times at 10 ms, about five seconds. If the marker does not turn up, the
        // last text read is returned, so the caller's check fails and prints it.
        for (int i = 0; i < 500; ++i) {
            text = read(name);
            if (text.find(marker) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return text;
    }
};

TEST_F(WinSpawn, ChildGetsItsEnvironmentFolderAndLogHandles) {
    fs::create_directory(root_ / "work");
    int out = open_append((root_ / "out.log").string(), 0644);
    int err = open_append((root_ / "err.log").string(), 0644);
    ASSERT_GE(out, 0);
    ASSERT_GE(err, 0);
    LaunchRecord launch;
    launch.program = cmd_exe();
    // A bare cd prints the working folder and a bare set prints the environment, so one log shows
    // both. /d keeps AutoRun commands from the registry out of the child, and 1>&2 sends one line
    // to the other handle.
    launch.args = {"cmd.exe", "/d", "/c", "cd & set & echo to-stderr 1>&2 & echo end"};
    launch.working_dir = (root_ / "work").string();
    // The record replaces our environment instead of adding to it, so SystemRoot, which Windows
    // components look up, has to be listed by hand.
    launch.env = {"SystemRoot=" + get_env("SystemRoot").value_or("C:\\windows"),
                  "CERTNOOK_SPAWN_TEST=一", "GO_DAEMON=1"};
    launch.stdout_fd = out;
    launch.stderr_fd = err;
    auto pid = spawn_process(launch);
    ASSERT_TRUE(pid) << pid.error().message;
    EXPECT_GT(*pid, 0);

    std::string text = wait_for("out.log", "end");
    EXPECT_NE(text.find((root_ / "work").string()), std::string::npos) << text;
    EXPECT_NE(text.find("GO_DAEMON=1"), std::string::npos) << text;
    EXPECT_NE(text.find("CERTNOOK_SPAWN_TEST="), std::string::npos) << text;
    // Nothing of ours beyond the record: PATH was not handed over.
    EXPECT_EQ(text.find("\nPATH="), std::string::npos) << text;
    // The two logs are separate files, so this one gets its own wait.
    EXPECT_NE(wait_for("err.log", "to-stderr").find("to-stderr"), std::string::npos);
    // The descriptors remain ours after spawn_process and are closed here, once both logs have
    // been read.
    _close(out);
    _close(err);
}

TEST_F(WinSpawn, MissingProgramIsAnErrorValue) {
    LaunchRecord launch;
    launch.program = (root_ / "nope.exe").string();
    launch.args = {"nope.exe"};
    // Only the program and its arguments are set; the missing file must surface as an error from
    // spawn_process itself, not as a child that starts and then exits.
    auto pid = spawn_process(launch);
    ASSERT_FALSE(pid);
    EXPECT_TRUE(starts_with(pid.error().message, "fork/exec ")) << pid.error().message;
}

TEST_F(WinSpawn, ShellCommandGivesItsExitStatus) {
    // A non-zero exit is still a successful run: the error side is for a shell that could not be
    // run, and 7 arrives as the value.
    auto status = run_shell("exit /b 7");
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(*status, 7);
}

// The hooks' runner: output of both streams, the environment given, the exit status.
TEST_F(WinSpawn, BoundedShellCollectsOutputAndStatus) {
    std::vector<std::string> env = {"SystemRoot=" + get_env("SystemRoot").value_or("C:\\windows"),
                                    "CERTNOOK_HOOK_TEST=from-the-env"};
    // cmd expands %CERTNOOK_HOOK_TEST% from the environment it was given, so the echoed text
    // proves that env arrived. The last command sets the status, and 30 seconds is far more than
    // these commands need.
    auto run = run_shell_bounded("echo %CERTNOOK_HOOK_TEST%& echo to-stderr 1>&2& exit /b 3",
                                 env, std::chrono::milliseconds(30000));
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->status, 3);
    EXPECT_FALSE(run->timed_out);
    EXPECT_NE(run->output.find("from-the-env"), std::string::npos) << run->output;
    EXPECT_NE(run->output.find("to-stderr"), std::string::npos) << run->output;
}

TEST_F(WinSpawn, BoundedShellEndsAtItsLimit) {
    std::vector<std::string> env = {"SystemRoot=" + get_env("SystemRoot").value_or("C:\\windows")};
    // An endless loop of cmd itself: Wine's ping does not wait.
    auto run = run_shell_bounded("echo started& for /l %i in (0,0,1) do @rem", env,
                                 std::chrono::milliseconds(500));
    // The loop counts from 0 in steps of 0 towards 1 and so does not end; the 500 ms limit has to
    // stop it. Running out of time is reported in the value through timed_out, not as an error.
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_TRUE(run->timed_out);
    // Output written before the limit is kept.
    EXPECT_NE(run->output.find("started"), std::string::npos) << run->output;
}

TEST(WinEnv, VariableNamesIgnoreLetterCase) {
    // The name must match in full up to the "=" or the end of the entry: GO_DAEMONS is one letter
    // too long and GO_DAEMO one too short. Entries such as "=C:=C:\" are how Windows keeps the
    // current folder of a drive, and their leading "=" must not be taken for the end of a name.
    struct Case {
        const char* entry;
        bool named;
    } cases[] = {{"GO_DAEMON=1", true}, {"go_daemon=0", true}, {"Go_Daemon", true},
                 {"GO_DAEMONS=1", false}, {"GO_DAEMO", false}, {"=C:=C:\\", false}};
    for (const auto& c : cases) EXPECT_EQ(is_env_entry_named(c.entry, "GO_DAEMON"), c.named) << c.entry;
}

class WinFiles : public ScratchDirTest {};

TEST_F(WinFiles, Utf8PathsReachTheSystemAsUtf16) {
    const std::string dir = "证书/子目录";
    // The last argument asks for parents too: neither of the two folders exists yet.
    ASSERT_TRUE(make_dir(dir, 0755, true));
    EXPECT_TRUE(is_directory(dir));
    const std::string file = dir + "/测试.txt";
    ASSERT_TRUE(write_file(file, "内容\n", 0644));
    // Looks the file up through std::filesystem instead of the layer's own functions. A wrong
    // conversion shared by write_file and read_file would cancel out in the read below, but not
    // here.
    EXPECT_TRUE(fs::exists(fs::path(u8"证书/子目录/测试.txt")));
    auto back = read_file(file);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, "内容\n");
    // Sizes count bytes: two characters of three UTF-8 bytes and the line feed make 7. A line feed
    // turned into "\r\n" would make 8.
    EXPECT_EQ(file_size(file), static_cast<long long>(std::string("内容\n").size()));
    EXPECT_EQ(path_state(file), PathState::kExists);
    EXPECT_TRUE(remove_file(file));
    EXPECT_EQ(path_state(file), PathState::kMissing);
    auto missing = read_file(file);
    ASSERT_FALSE(missing);
    // The message repeats the path in UTF-8 as the caller gave it, not converted to a local code
    // page.
    EXPECT_TRUE(starts_with(missing.error().message, "open " + file + ": "));
}

TEST(WinPaths, FolderOfAPath) {
    // A root is its own folder, and "C:\a" keeps the backslash because "C:" alone means the
    // current folder of that drive. For a network path the root is server plus share, here
    // "\\srv\share\". Both kinds of slash separate, a bare name gives ".", and "D:x" comes back
    // whole.
    struct Case {
        const char* path;
        const char* dir;
    } cases[] = {{"C:\\a\\b.txt", "C:\\a"},       {"C:\\a", "C:\\"},       {"C:\\", "C:\\"},
                 {"C:/a/b", "C:/a"},              {"a/b", "a"},            {"a", "."},
                 {"\\\\srv\\share\\x", "\\\\srv\\share\\"}, {"D:x", "D:x"}};
    for (const auto& c : cases) EXPECT_EQ(dir_name(c.path), c.dir) << c.path;
}

TEST(WinProcess, ArgumentsComeFromTheUnicodeCommandLine) {
    char name[] = "ansi-name";
    char* argv[] = {name, nullptr};
    auto args = program_arguments(1, argv);
    ASSERT_FALSE(args.empty());
    // The real name of this test program, not the ANSI argv given.
    EXPECT_NE(args[0].find("unit_tests"), std::string::npos) << args[0];
}

TEST(WinPaths, ExecutableFolderFromTheModule) {
    auto exe = executable_path();
    ASSERT_TRUE(exe) << exe.error().message;
    EXPECT_TRUE(fs::exists(fs::path(*exe)));
    // Checks that dir_name accepts the form of path executable_path returns, since the two are
    // used together to find the program's folder.
    EXPECT_TRUE(is_directory(dir_name(*exe)));
}

TEST_F(WinFiles, SecretModesBecomeAnOwnerOnlyAcl) {
    if (under_wine()) GTEST_SKIP() << "Wine keeps no ACLs on files";
    ASSERT_TRUE(write_file("secret.yaml", "k: v\n", 0600));
    ASSERT_TRUE(write_file("open.txt", "x", 0644));
    // Windows files carry no permission bits, so file_mode has to work the mode out from the ACL
    // that write_file set.
    EXPECT_EQ(file_mode("secret.yaml"), 0600);
    EXPECT_EQ(file_mode("open.txt"), 0644);

    // A replacement keeps the kind of the file it replaces; exact_mode narrows it.
    auto again = StagedFile::write("secret.yaml", "k: w\n", 0644);
    ASSERT_TRUE(again) << again.error().message;
    ASSERT_TRUE(again->commit());
    // The staged write asked for 0644, yet the file stays at 0600: replacing a secret must not
    // open it to others by accident.
    EXPECT_EQ(file_mode("secret.yaml"), 0600);
    // The final true is exact_mode: the requested 0600 wins over the 0644 of the file being
    // replaced.
    auto narrowed = StagedFile::write("open.txt", "y", 0600, {}, true);
    ASSERT_TRUE(narrowed);
    ASSERT_TRUE(narrowed->commit());
    EXPECT_EQ(file_mode("open.txt"), 0600);
    EXPECT_EQ(read("open.txt"), "y");
}

TEST_F(WinFiles, StagedFilesReplaceTogetherOrNotAtAll) {
    write("a", "old a");
    auto staged = StagedFile::write("a", "new a", 0644);
    ASSERT_TRUE(staged) << staged.error().message;
    // Copied before the commit, so that the check afterwards can look for the temporary file by
    // name.
    const std::string temp = staged->temp_path();
    // Writing fills the temporary file alone; the target keeps its old content until commit.
    EXPECT_EQ(read("a"), "old a");
    ASSERT_TRUE(staged->commit());
    EXPECT_EQ(read("a"), "new a");
    EXPECT_FALSE(fs::exists(temp));
    {
        // Leaves its scope without a commit, so the destructor has to discard the temporary file
        // and leave the target untouched.
        auto dropped = StagedFile::write("a", "never", 0644);
        ASSERT_TRUE(dropped);
    }
    EXPECT_EQ(read("a"), "new a");
    // One entry, "a" itself: neither the committed nor the dropped write left a temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
    EXPECT_TRUE(sync_directory(root_.string()));
}

TEST_F(WinFiles, ChangeTimeFollowsTheWallClock) {
    const long long before = wall_clock_ns();
    // The system clock may advance in ticks of about 15.6 ms; 20 ms puts the write in a later tick
    // than the first reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(write_file("f", "1", 0644));
    auto changed = change_time_ns("f");
    ASSERT_TRUE(changed);
    // The bounds hold only if both functions count from the same epoch. Windows file times count
    // 100 ns units from 1601, so a missed conversion would land far outside this range.
    EXPECT_GE(*changed, before);
    EXPECT_LE(*changed, wall_clock_ns());
    EXPECT_FALSE(change_time_ns("missing"));
}

TEST_F(WinFiles, AppendedLinesLandAtTheEnd) {
    // Two descriptors have two file positions. After "one\n" the first stands at byte 4, where
    // "two\n" then begins; writing "three\n" there would overwrite it, so each write has to go to
    // the current end of the file.
    int first = open_append("log.txt", 0644);
    int second = open_append("log.txt", 0644);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_TRUE(write_all(first, "one\n"));
    EXPECT_TRUE(write_all(second, "two\n"));
    EXPECT_TRUE(write_all(first, "three\n"));
    _close(first);
    _close(second);
    EXPECT_EQ(read("log.txt"), "one\ntwo\nthree\n");
}

TEST(WinIo, PipesGetTheBytesUnchanged) {
    // The standard streams are binary: no "\r\n" for "\n".
    EXPECT_EQ(_setmode(1, _O_BINARY), _O_BINARY);
    // _setmode returns the previous mode, so this reads the setting by setting it again: the
    // stream must have been binary beforehand.
    EXPECT_EQ(_setmode(2, _O_BINARY), _O_BINARY);
    HANDLE r = nullptr, w = nullptr;
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    // The descriptor takes over the write handle, so _close(fd) closes w as well; only r is left
    // for CloseHandle.
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(w), 0);
    ASSERT_GE(fd, 0);
    const std::string text = "a\nb\r\n证书\n";
    EXPECT_TRUE(write_all(fd, text));
    _close(fd);
    std::string got(64, '\0');
    DWORD n = 0;
    // Bytes already in a pipe stay readable after the writer closes. The text is 12 bytes; a "\r"
    // added to its three line feeds would make 15, which still fits in the 64 and would show in
    // the comparison.
    ASSERT_TRUE(ReadFile(r, got.data(), static_cast<DWORD>(got.size()), &n, nullptr));
    got.resize(n);
    EXPECT_EQ(got, text);
    CloseHandle(r);
    EXPECT_FALSE(is_terminal(fd));
}

TEST_F(WinFiles, ExclusiveLockWaitsForTheSharedHolder) {
    auto shared = FileLock::acquire("lock", FileLock::Mode::kShared);
    ASSERT_TRUE(shared) << shared.error().message;
    // Two shared locks coexist even within one process, so the writer has two holders to wait for.
    auto other_shared = FileLock::acquire("lock", FileLock::Mode::kShared);
    ASSERT_TRUE(other_shared);
    std::atomic<bool> got{false};
    // The exclusive lock is local to the thread and is released when the lambda returns; got is
    // atomic because the main thread reads it meanwhile.
    std::thread writer([&] {
        auto exclusive = FileLock::acquire("lock", FileLock::Mode::kExclusive);
        got = exclusive.has_value() && exclusive->held();
    });
    // Gives the writer time to reach acquire. If the thread starts late, got is still false, so a
    // slow machine cannot fail this check.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(got);
    *shared = FileLock();
    *other_shared = FileLock();
    // Assigning an empty FileLock released both holders. That must come before the join, or the
    // writer would wait for a lock held by the thread waiting for it.
    writer.join();
    EXPECT_TRUE(got);
}

class WinControlChannel : public ScratchDirTest {};

// Wine has no AF_UNIX: these run over the named pipe there, over the socket on Windows 10.
TEST_F(WinControlChannel, CarriesOneWordAndThenTheEnd) {
    auto listener = listen_local("ctl.sock");
    ASSERT_TRUE(listener) << listener.error().message;
    EXPECT_FALSE(listener_note(*listener).empty());
    // The path exists whichever transport was chosen, so a file stands there even when the traffic
    // goes over a pipe.
    EXPECT_TRUE(fs::exists("ctl.sock"));

    auto client = connect_local("ctl.sock");
    ASSERT_TRUE(client) << client.error().message;
    auto conn = accept_local(*listener);
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(send_all(*client, "stop"));
    // Closed before the server has read anything: the four bytes must survive the close and be
    // delivered ahead of "EOF".
    ASSERT_TRUE(close_fd(*client));
    auto word = read_once(*conn, 1024);
    ASSERT_TRUE(word) << word.error().message;
    EXPECT_EQ(*word, "stop");
    auto end = read_once(*conn, 1024);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message, "EOF");
    EXPECT_TRUE(close_fd(*conn));

    // A second client is served as well: a new instance was waiting.
    auto next = connect_local("ctl.sock");
    ASSERT_TRUE(next) << next.error().message;
    auto conn2 = accept_local(*listener);
    ASSERT_TRUE(conn2);
    // No one is reading yet, so the transport must buffer all 1500 bytes or send_all would block
    // this single thread.
    ASSERT_TRUE(send_all(*next, std::string(1500, 'x')));
    auto part = read_once(*conn2, 1024);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->size(), 1024u);
    for (int fd : {*next, *conn2, *listener}) EXPECT_TRUE(close_fd(fd));
    // The descriptor was closed in the loop above; a second close has to report failure.
    EXPECT_FALSE(close_fd(*listener));
}

TEST_F(WinControlChannel, NoServiceIsADialError) {
    auto client = connect_local("ctl.sock");
    ASSERT_FALSE(client);
    // The prefix is the same for both transports; what follows depends on the one in use.
    EXPECT_TRUE(starts_with(client.error().message, "dial unix ctl.sock: ")) << client.error().message;
}

TEST_F(WinControlChannel, PipeNameFollowsTheAbsolutePathAnyCase) {
    const std::string here = control_pipe_name("ctl.sock");
    EXPECT_TRUE(starts_with(here, "\\\\.\\pipe\\certnook-")) << here;
    // Service and client may name the file differently, one relative and one absolute, and must
    // still arrive at the same pipe.
    EXPECT_EQ(control_pipe_name((root_ / "ctl.sock").string()), here);
    std::string upper = (root_ / "CTL.SOCK").string();
    EXPECT_EQ(control_pipe_name(upper), here);
    fs::create_directory("sub");
    // The last component is the same, but the folder differs: the whole path decides the name, so
    // services in different folders do not collide.
    EXPECT_NE(control_pipe_name("sub/ctl.sock"), here);
}

TEST_F(WinControlChannel, ASecondListenerOnTheSamePipeIsRefused) {
    if (under_wine()) GTEST_SKIP() << "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE";
    auto first = listen_local("ctl.sock");
    ASSERT_TRUE(first) << first.error().message;
    // The refusal applies to pipes alone, and the listener's note tells which transport was
    // picked.
    if (listener_note(*first).find("named pipe") == std::string::npos)
        GTEST_SKIP() << "AF_UNIX available: a new socket replaces the old one as on Linux";
    auto second = listen_local("ctl.sock");
    ASSERT_FALSE(second);
    EXPECT_TRUE(starts_with(second.error().message, "listen unix ctl.sock: CreateNamedPipe: "))
        << second.error().message;
    // Closing the listener frees the pipe name, so a restarted service can listen again.
    EXPECT_TRUE(close_fd(*first));
    auto again = listen_local("ctl.sock");
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(close_fd(*again));
}

}  // namespace
}  // namespace certnook::platform
#endif  // _WIN32
