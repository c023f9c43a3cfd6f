#include "service/control_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "log/capture.h"
#include "platform/local_socket.h"
#include "platform/process.h"
#include "service/files.h"
#include "service_test_support.h"
#include "support/platform_quirks.h"

namespace certnook::service {
namespace {

namespace fs = std::filesystem;
using testing_support::os_error_text;
using testing_support::ScratchDirTest;

class ControlSocket : public ScratchDirTest {
  protected:
    // Sends `word` as a client would, runs handleConnection on the service end and keeps what
    // the service answered in `answer`.
    std::string handle(const std::string& word, bool close_first = false, bool capture = true,
                       const ControlHandlers& handlers = {}) {
        // One thread plays both ends, so the order matters: the listener's backlog takes the
        // connection first, and accept_local then finds it waiting. Accepting first would wait for
        // a client this thread has not made yet.
        auto listener = ListenControlSocket();
        EXPECT_TRUE(listener) << listener.error().message;
        auto client = platform::connect_local(kSocketFile);
        EXPECT_TRUE(client);
        auto conn = platform::accept_local(*listener);
        EXPECT_TRUE(conn);
        // An empty word sends nothing, which leaves the service with either a closed connection
        // (close_first) or a silent one that has to time out.
        if (!word.empty()) {
            EXPECT_TRUE(platform::send_all(*client, word));
        }
        if (close_first) {
            EXPECT_TRUE(platform::close_fd(*client));
        }
        // With capture off the log goes to stderr instead, where EXPECT_EXIT looks for the
        // messages of the dying process.
        std::optional<log::LogCapture> lines;
        if (capture) lines.emplace();
        handleConnection(*conn, handlers);
        std::string log = capture ? lines->text() : "";
        answer.clear();
        // Reads until read_once yields no value, so an answer that arrives in pieces is kept
        // whole. Nothing here closes conn, so the loop relies on handleConnection having closed
        // the service end.
        if (!close_first) {
            while (auto part = platform::read_once(*client, 4096)) answer += *part;
            EXPECT_TRUE(platform::close_fd(*client));
        }
        EXPECT_TRUE(platform::close_fd(*listener));
        return log;
    }
    // Filled anew by each handle() call, and left empty when the client closed first.
    std::string answer;
};

// The outcome is captured by value, so the handler can be called after this function has returned.
// The other handler settings keep their defaults.
ControlHandlers reloading(Result<std::string> outcome) {
    return {.reload = [outcome] { return outcome; }};
}

// Commands match as exact words. Near misses such as "STOP", " stop" and "stop\n" get a plain ok
// and must not stop anything, since a real stop would exit the test process. The last case has a
// reload handler that returns "x", yet "reload\n" is answered "ok" and not "ok x", so the
// handler's text is not used.
TEST_F(ControlSocket, EachWordIsLoggedAndAnsweredWithOneLine) {
    struct Case {
        std::string word;
        ControlHandlers handlers;
        std::string answer;
    } cases[] = {
        {"hello", {}, "ok\n"},
        {"STOP", {}, "ok\n"},
        {"stop\n", {}, "ok\n"},
        {"stopp", {}, "ok\n"},
        {" stop", {}, "ok\n"},
        {"reload", {}, "error: this service cannot reload\n"},
        {"reload", reloading(std::string("nothing changed")), "ok nothing changed\n"},
        {"reload", reloading(std::string()), "ok\n"},
        // A reason over several lines still makes one answer line.
        {"reload", reloading(fail("config.yml: bad\nsecond line")),
         "error: config.yml: bad second line\n"},
        {"reload\n", reloading(std::string("x")), "ok\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        // The log adds a line feed just where the word lacks one: "stop\n" is logged with one line
        // end, not two.
        EXPECT_EQ(handle(c.word, false, true, c.handlers),
                  "Received command: " + c.word + (c.word.back() == '\n' ? "" : "\n"));
        EXPECT_EQ(answer, c.answer);
    }
}

// The service takes one read and drops the rest of a longer word. The test needs
// kCommandBufferSize to stay below 2000; with a larger buffer the whole word would fit and the log
// would no longer match.
TEST_F(ControlSocket, AWordIsCutToOneReadOfTheBuffer) {
    std::string log = handle(std::string(2000, 'w'));
    EXPECT_EQ(log, "Received command: " + std::string(kCommandBufferSize, 'w') + "\n");
}

TEST_F(ControlSocket, AnEmptyConnectionIsAReadFailure) {
    EXPECT_EQ(handle("", /*close_first=*/true), "Failed to read command: EOF\n");
}

TEST_F(ControlSocket, ASenderThatNeverWritesIsLetGoAfterTheTimeOut) {
    // The client stays open and silent, so the service sees no EOF and has to run into its own
    // limit. 200 ms keeps that wait short.
    ControlHandlers h = reloading(std::string("x"));
    h.io_timeout_ms = 200;
    EXPECT_EQ(handle("", false, true, h), "Failed to read command: read: timed out\n");
}

// Sets up the connection by hand because handle() would read the answer, and here the answer has
// to stay unread.
TEST_F(ControlSocket, ASenderThatNeverReadsDoesNotHoldTheService) {
    auto listener = ListenControlSocket();
    ASSERT_TRUE(listener);
    auto client = platform::connect_local(kSocketFile);
    ASSERT_TRUE(client);
    auto conn = platform::accept_local(*listener);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(platform::send_all(*client, "reload"));
    log::LogCapture lines;
    // Returns although the client keeps its end open and reads nothing.
    handleConnection(*conn, reloading(std::string("nothing changed")));
    EXPECT_EQ(lines.text(), "Received command: reload\n");
    EXPECT_TRUE(platform::close_fd(*client));
    EXPECT_TRUE(platform::close_fd(*listener));
}

TEST_F(ControlSocket, ListenerReplacesAFileLeftBehind) {
    // On Unix, binding to a path that already exists fails, even for a plain file, so the listener
    // has to remove this one first.
    write(kSocketFile, "left behind");
    auto listener = ListenControlSocket();
    ASSERT_TRUE(listener) << listener.error().message;
#ifdef _WIN32
    // Without AF_UNIX the file names the pipe that stands for the socket.
    if (platform::listener_note(*listener).find("named pipe") != std::string::npos)
        EXPECT_EQ(read(kSocketFile), platform::control_pipe_name(kSocketFile));
    else
        EXPECT_NE(read(kSocketFile), "left behind");
#else
    EXPECT_EQ(fs::status(kSocketFile).type(), fs::file_type::socket);
    // On Linux, connecting needs write permission on the socket file, so this mode keeps other
    // ordinary users from sending commands.
    EXPECT_EQ(fs::status(kSocketFile).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
#endif
    EXPECT_TRUE(platform::close_fd(*listener));
}

using ControlSocketDeathTest = ControlSocket;

// For "stop" handleConnection does not return, so the rest of handle() is not reached in the dying
// copy. The pattern fixes the order of the messages, PID file before socket file, and its final $
// lets nothing follow them.
TEST_F(ControlSocketDeathTest, StopRemovesBothFilesAndExitsZero) {
    // Written by the dying copy itself (a forked or new process, whose ID is not ours here).
    EXPECT_EXIT(
        {
            write(kPidFile, std::to_string(platform::current_pid()));
            handle("stop", false, /*capture=*/false);
        },
        ::testing::ExitedWithCode(0),
        "Received command: stop\n.*Stopping daemon...\n.*Remove PID File...\n"
        ".*Remove Socket File...\n$");
#ifndef _WIN32
    // Windows runs the dying copy as a new process in a scratch folder of its own.
    EXPECT_FALSE(fs::exists(kPidFile));
    // A forked copy shares this scratch folder, so the parent can see what the child removed.
    EXPECT_FALSE(fs::exists(kSocketFile));
#endif
}

// A stop removes only what is its own: a PID file that names another process, or a socket file
// another process put there since, belongs to a service that goes on running.
TEST_F(ControlSocketDeathTest, StopLeavesAnotherProcesssFiles) {
    struct Case {
        const char* what;
        bool pid_ours;
        bool socket_ours;
    } cases[] = {
        {"PID file of another process", false, true},
        {"socket replaced by another process", true, false},
        {"neither ours", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case leaves files behind on purpose, so both go first; otherwise the checks
        // after the exit could see an old file.
        fs::remove(kPidFile);
        fs::remove(kSocketFile);
        const std::string expected =
            std::string("Stopping daemon...\n.*") +
            (c.pid_ours ? "Remove PID File..."
                        : "Left certnook.pid: it does not name this process") +
            "\n.*" +
            (c.socket_ours ? "Remove Socket File..."
                           : "Left certnook.sock: this process did not bind it") +
            "\n$";
        EXPECT_EXIT(
            {
                // Process 1 is never a test's copy.
                write(kPidFile, c.pid_ours ? std::to_string(platform::current_pid()) : "1");
                auto listener = ListenControlSocket();
                if (!listener) std::_Exit(3);
                if (!c.socket_ours) {
                    // The rename puts a different file under the same name while the listener
                    // still holds the socket it bound. Comparing names alone would not reveal the
                    // swap.
                    write("other.sock", "another service's");
                    fs::rename("other.sock", kSocketFile);
                }
                onStop();
            },
            ::testing::ExitedWithCode(0), expected);
#ifndef _WIN32
        // What is not ours has to survive: with pid_ours false the PID file still exists after the
        // exit.
        EXPECT_EQ(fs::exists(kPidFile), !c.pid_ours);
        EXPECT_EQ(fs::exists(kSocketFile), !c.socket_ours);
#endif
    }
}

TEST_F(ControlSocket, SendCommandDeliversTheWordAndNamesThePid) {
    // No process 4321 has to exist: the number appears in the log line, while the word travels
    // through the socket.
    write(kPidFile, "4321");
    auto listener = ListenControlSocket();
    ASSERT_TRUE(listener);
    std::string received;
    // Closes without answering, as an older service would, and SendCommand still has to count that
    // as delivered.
    std::thread service([&] {
        auto conn = platform::accept_local(*listener);
        ASSERT_TRUE(conn) << conn.error().message;
        auto word = platform::read_once(*conn, kCommandBufferSize);
        if (word) received = *word;
        (void)platform::close_fd(*conn);
    });
    log::LogCapture lines;
    auto sent = SendCommand("hello");
    std::string log = lines.text();
    // Join before the checks: received is written by the other thread, and a failed ASSERT would
    // return with the thread still joinable, which ends the program.
    service.join();
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(received, "hello");
    EXPECT_EQ(log, "Sending command 'hello' to daemon with PID: 4321\n");
    EXPECT_TRUE(platform::close_fd(*listener));
}

TEST_F(ControlSocket, SendCommandShowsPidZeroWithoutAUsablePidFile) {
    // The trailing line feed makes the PID unparsable, so the log shows 0, but the word is still
    // sent.
    write(kPidFile, "4321\n");
    auto listener = ListenControlSocket();
    ASSERT_TRUE(listener);
    // A service from before answers: it reads the word and closes.
    std::thread service([&] {
        auto conn = platform::accept_local(*listener);
        ASSERT_TRUE(conn);
        (void)platform::read_once(*conn, kCommandBufferSize);
        (void)platform::close_fd(*conn);
    });
    log::LogCapture lines;
    auto sent = SendCommand("x");
    std::string log = lines.text();
    service.join();
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(log, "Sending command 'x' to daemon with PID: 0\n");
    EXPECT_TRUE(platform::close_fd(*listener));
}

// An answer ends at its first line feed or when the connection closes. In the third case "ok ent"
// and "ries added: c\n" join into one line and the later text is dropped. A bare "ok" adds no log
// line, "ok" with text adds one, and "error: " is stripped to leave the error message.
TEST_F(ControlSocket, SendCommandTurnsTheAnswerIntoItsOutcome) {
    struct Case {
        std::vector<std::string> parts;  // what the service writes, one write each
        bool ok;
        std::string text;  // the error, or the extra log line
    } cases[] = {
        {{"ok\n"}, true, ""},
        {{"ok entries added: c\n"}, true, "Daemon answered: ok entries added: c\n"},
        {{"ok ent", "ries added: c\n", "ignored after the line"}, true,
         "Daemon answered: ok entries added: c\n"},
        {{"error: config.yml: line 3\n"}, false, "config.yml: line 3"},
        {{"error: no line feed"}, false, "no line feed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parts[0]);
        auto listener = ListenControlSocket();
        ASSERT_TRUE(listener);
        std::thread service([&] {
            auto conn = platform::accept_local(*listener);
            ASSERT_TRUE(conn);
            EXPECT_TRUE(platform::read_once(*conn, kCommandBufferSize));
            for (const std::string& part : c.parts) {
                // The sender stops reading at the line feed; what comes after may find it gone.
                (void)platform::send_all(*conn, part);
                // The pause lets each part arrive in a read of its own; sent back to back, they
                // could merge and the joining would go untested.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            (void)platform::close_fd(*conn);
        });
        log::LogCapture lines;
        auto sent = SendCommand("reload");
        std::string log = lines.text();
        service.join();
        EXPECT_EQ(bool(sent), c.ok);
        // This test writes no PID file, so a successful send names PID 0.
        if (c.ok)
            EXPECT_EQ(log, "Sending command 'reload' to daemon with PID: 0\n" + c.text);
        else
            EXPECT_EQ(sent.error().message, c.text);
        EXPECT_TRUE(platform::close_fd(*listener));
    }
}

TEST_F(ControlSocket, SendCommandGivesUpOnAServiceThatNeverAnswers) {
    // Connecting and sending both succeed against the backlog, so the limit is reached while
    // waiting for the answer, as the error text shows.
    auto listener = ListenControlSocket();
    ASSERT_TRUE(listener);
    // The backlog holds the connection; nobody accepts, nobody answers.
    auto sent = SendCommand("reload", std::chrono::milliseconds(200));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "No answer from the daemon: read: timed out");
    EXPECT_TRUE(platform::close_fd(*listener));
}

// Nothing has created the socket file in this test's folder, so the connect itself fails with the
// system's "not found" error.
TEST_F(ControlSocket, SendCommandWithoutAServiceFailsToConnect) {
    auto sent = SendCommand("stop");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message,
              "Failed to connect to daemon: dial unix certnook.sock: connect: " +
                  os_error_text("No such file or directory", 2 /*ERROR_FILE_NOT_FOUND*/));
}

}  // namespace
}  // namespace certnook::service
