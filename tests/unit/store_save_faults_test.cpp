// Saves that the file system refuses: a full disk and a read-only folder end in an error value
// that says what failed, and the entry stays as it was, readable, without temporary files.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "store/cert_store.h"
#include "store/folder_store.h"
#include "store_fixture.h"

namespace certnook::store {
namespace {

using testing::vector_cert;

// Runs `body` in a child process with a private mount namespace, so that mounts made there
// vanish with it. Returns the child's complaint, empty when it had none.
std::string in_private_mounts(const std::function<std::string()>& body) {
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        std::string complaint;
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            complaint = std::string("private mount namespace: ") + std::strerror(errno);
        else
            complaint = body();
        (void)!::write(out[1], complaint.data(), complaint.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string complaint;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) complaint.append(buf, size_t(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return "the child process died: " + complaint;
    return complaint;
}

class StoreSaveFaults : public testing::ScratchDir {
  protected:
    // Saves `next` over a whole entry, expecting a failure starting with `message_start`;
    // returns what went wrong, empty when the failure was clean.
    std::string failed_save_keeps_entry(CertStore& store, const IssuedCert& next,
                                        const std::string& message_start) {
        auto before = store.Read("e");
        if (!before) return std::string("no entry before the save: ") + fault_text(before.error());
        auto st = store.Save("e", next);
        if (st) return "the save succeeded";
        if (st.error().message.rfind(message_start, 0) != 0)
            return "unexpected message: " + st.error().message;
        auto after = store.Read("e");
        if (!after)
            return std::string("entry unreadable after the failure: ") + fault_text(after.error());
        if (after->fullchain != before->fullchain || after->privkey != before->privkey ||
            after->info != before->info)
            return "the entry changed";
        for (const auto& item : std::filesystem::directory_iterator(path("certs/e")))
            if (item.path().filename().string().find(".tmp") != std::string::npos)
                return "left behind: " + item.path().string();
        return {};
    }
};

TEST_F(StoreSaveFaults, AFullDiskFailsCleanly) {
    if (::geteuid() != 0) GTEST_SKIP() << "a private tmpfs (unshare --mount) needs root";
    std::filesystem::create_directories(path("certs"));
    std::string complaint = in_private_mounts([&]() -> std::string {
        if (::mount("tmpfs", path("certs").c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
            return std::string("mount tmpfs: ") + std::strerror(errno);
        FolderStore store(path("certs"));
        if (!store.Save("e", vector_cert("custom-leaf"))) return "the first save failed";
        IssuedCert big = vector_cert("custom-plain");
        big.chain_pem += std::string(128 * 1024, '#') + "\n";  // more than the whole disk
        return failed_save_keeps_entry(store, big, "Failed to save certificate: write ");
    });
    EXPECT_EQ(complaint, "");
}

TEST_F(StoreSaveFaults, AReadOnlyFolderFailsCleanly) {
    FolderStore store(path("certs"));
    ASSERT_TRUE(store.Save("e", vector_cert("custom-leaf")));
    if (::geteuid() != 0) {
        std::filesystem::permissions(path("certs/e"), std::filesystem::perms(0555));
        EXPECT_EQ(failed_save_keeps_entry(store, vector_cert("custom-plain"),
                                          "Failed to save certificate: open "),
                  "");
        std::filesystem::permissions(path("certs/e"), std::filesystem::perms(0755));
        return;
    }
    // Root writes through any mode: make the folder read-only with a read-only bind mount.
    std::string complaint = in_private_mounts([&]() -> std::string {
        std::string dir = path("certs/e");
        if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return std::string("read-only bind mount: ") + std::strerror(errno);
        FolderStore in_child(path("certs"));
        return failed_save_keeps_entry(in_child, vector_cert("custom-plain"),
                                       "Failed to save certificate: open ");
    });
    EXPECT_EQ(complaint, "");
}

}  // namespace
}  // namespace certnook::store

#else

namespace {

TEST(StoreSaveFaultsOnWindows, AFullDiskFailsCleanly) {
    GTEST_SKIP() << "a full disk is a private tmpfs (fork, unshare, mount): Linux only";
}

TEST(StoreSaveFaultsOnWindows, AReadOnlyFolderFailsCleanly) {
    GTEST_SKIP() << "a read-only folder by mode bits or a bind mount: POSIX only";
}

}  // namespace

#endif  // _WIN32
