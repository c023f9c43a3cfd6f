// POSIX processes and sockets; platform_win_test.cpp covers the Windows build.
#ifndef _WIN32
#include "platform/local_socket.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs.h"
#include "service_test_support.h"

namespace certnook::platform {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDirTest;

// Runs a listener, a client and an accepted connection over a Unix domain socket at the relative
// path ctl.sock, and checks the file left on disk, the bytes carried and the error texts. One
// thread plays both ends: connect_local can return before accept_local is called because the
// kernel queues the connection on the listener. Descriptors come back as plain ints inside a
// result, so a test checks the result first and closes the descriptor itself.
class LocalSocket : public ScratchDirTest {};

TEST_F(LocalSocket, SocketFileIsOwnerOnlyAndNothingIsLeftBeside) {
    auto listener = listen_local("ctl.sock");
    ASSERT_TRUE(listener) << listener.error().message;
    auto status = fs::symlink_status("ctl.sock");
    EXPECT_EQ(status.type(), fs::file_type::socket);
    // On Linux a client needs write permission on the socket file to connect, so 0600 keeps other
    // users off the channel.
    EXPECT_EQ(file_mode("ctl.sock") & 0777, 0600);
    // Only the socket file: the private staging directory is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
    EXPECT_TRUE(close_fd(*listener));
}

TEST_F(LocalSocket, ReplacesAStaleSocketFileAndCarriesOneMessage) {
    // The first listener stays open, but the path now leads to the second one's socket, so the
    // client below arrives there.
    auto first = listen_local("ctl.sock");
    ASSERT_TRUE(first);
    auto second = listen_local("ctl.sock");  // a new service over a file left behind
    ASSERT_TRUE(second) << second.error().message;

    auto client = connect_local("ctl.sock");
    ASSERT_TRUE(client) << client.error().message;
    auto conn = accept_local(*second);
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(send_all(*client, "hello\n"));
    auto got = read_once(*conn, 1024);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "hello\n");

    // With the peer closed and its bytes consumed, a read gives zero bytes; read_once reports that
    // as the error "EOF", not as an empty string.
    ASSERT_TRUE(close_fd(*client));
    auto end = read_once(*conn, 1024);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message, "EOF");
    for (int fd : {*conn, *first, *second}) EXPECT_TRUE(close_fd(fd));
}

TEST_F(LocalSocket, ASingleReadTakesAtMostTheBuffer) {
    auto listener = listen_local("ctl.sock");
    ASSERT_TRUE(listener);
    auto client = connect_local("ctl.sock");
    ASSERT_TRUE(client);
    auto conn = accept_local(*listener);
    ASSERT_TRUE(conn);
    // Sent before anyone reads, so the 1500 bytes must fit in the socket buffer. The read then
    // takes 1024 and leaves 476 behind.
    ASSERT_TRUE(send_all(*client, std::string(1500, 'x')));
    auto got = read_once(*conn, 1024);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 1024u);
    for (int fd : {*client, *conn, *listener}) EXPECT_TRUE(close_fd(fd));
}

TEST_F(LocalSocket, ConnectFailsWithoutAListener) {
    auto missing = connect_local("ctl.sock");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "dial unix ctl.sock: connect: No such file or directory");

    // A socket file whose listener has gone.
    auto listener = listen_local("ctl.sock");
    ASSERT_TRUE(listener);
    // Closing the descriptor leaves the file in place, which is why the next dial is refused
    // instead of finding no file.
    ASSERT_TRUE(close_fd(*listener));
    auto refused = connect_local("ctl.sock");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "dial unix ctl.sock: connect: Connection refused");
}

TEST_F(LocalSocket, ListenReportsAPathItCannotTake) {
    // A rename cannot put a socket over a directory, so listening fails at its last step, after
    // the staging directory was made.
    fs::create_directory("ctl.sock");
    auto listener = listen_local("ctl.sock");
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().message.rfind("listen unix ctl.sock: rename: ", 0), 0u)
        << listener.error().message;
    // The failed attempt cleans up its staging directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace certnook::platform
#endif  // _WIN32
