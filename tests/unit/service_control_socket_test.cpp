#include "service/control_socket.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "log/capture.h"
#include "platform/local_socket.h"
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
    // Sends `word` as a client would and runs handleConnection on the service end.
    std::string handle(const std::string& word, bool close_first = false, bool capture = true) {
        auto listener = ListenControlSocket();
        EXPECT_TRUE(listener) << listener.error().message;
        auto client = platform::connect_local(kSocketFile);
        EXPECT_TRUE(client);
        auto conn = platform::accept_local(*listener);
        EXPECT_TRUE(conn);
        EXPECT_TRUE(platform::send_all(*client, word));
        if (close_first) {
            EXPECT_TRUE(platform::close_fd(*client));
        }
        std::optional<log::LogCapture> lines;
        if (capture) lines.emplace();
        handleConnection(*conn);
        std::string log = capture ? lines->text() : "";
        if (!close_first) {
            EXPECT_TRUE(platform::close_fd(*client));
        }
        EXPECT_TRUE(platform::close_fd(*listener));
        return log;
    }
};

TEST_F(ControlSocket, OtherWordsAreLoggedOnly) {
    for (const std::string word : {"hello", "STOP", "stop\n", "stopp", " stop"}) {
        EXPECT_EQ(handle(word), "Received command: " + word + (word.back() == '\n' ? "" : "\n"));
    }
}

TEST_F(ControlSocket, AWordIsCutToOneReadOfTheBuffer) {
    std::string log = handle(std::string(2000, 'w'));
    EXPECT_EQ(log, "Received command: " + std::string(kCommandBufferSize, 'w') + "\n");
}

TEST_F(ControlSocket, AnEmptyConnectionIsAReadFailure) {
    EXPECT_EQ(handle("", /*close_first=*/true), "Failed to read command: EOF\n");
}

TEST_F(ControlSocket, ListenerReplacesAFileLeftBehind) {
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
    EXPECT_EQ(fs::status(kSocketFile).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
#endif
    EXPECT_TRUE(platform::close_fd(*listener));
}

using ControlSocketDeathTest = ControlSocket;

TEST_F(ControlSocketDeathTest, StopRemovesBothFilesAndExitsZero) {
    write(kPidFile, "12345");
    EXPECT_EXIT(handle("stop", false, /*capture=*/false), ::testing::ExitedWithCode(0),
                "Received command: stop\n.*Stopping daemon...\n.*Remove PID File...\n"
                ".*Remove Socket File...\n$");
#ifndef _WIN32
    // Windows runs the dying copy as a new process in a scratch folder of its own.
    EXPECT_FALSE(fs::exists(kPidFile));
    EXPECT_FALSE(fs::exists(kSocketFile));
#endif
}

TEST_F(ControlSocket, SendCommandDeliversTheWordAndNamesThePid) {
    write(kPidFile, "4321");
    auto listener = ListenControlSocket();
    ASSERT_TRUE(listener);
    std::string received;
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
    service.join();
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(received, "hello");
    EXPECT_EQ(log, "Sending command 'hello' to daemon with PID: 4321\n");
    EXPECT_TRUE(platform::close_fd(*listener));
}

TEST_F(ControlSocket, SendCommandShowsPidZeroWithoutAUsablePidFile) {
    write(kPidFile, "4321\n");
    auto listener = ListenControlSocket();
    ASSERT_TRUE(listener);
    log::LogCapture lines;
    auto sent = SendCommand("x");  // the backlog holds the connection; nobody needs to accept
    std::string log = lines.text();
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(log, "Sending command 'x' to daemon with PID: 0\n");
    EXPECT_TRUE(platform::close_fd(*listener));
}

TEST_F(ControlSocket, SendCommandWithoutAServiceFailsToConnect) {
    auto sent = SendCommand("stop");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message,
              "Failed to connect to daemon: dial unix certnook.sock: connect: " +
                  os_error_text("No such file or directory", 2 /*ERROR_FILE_NOT_FOUND*/));
}

}  // namespace
}  // namespace certnook::service
