/*
 * Checks that probing a folder for writability reports failures and leaves no trace on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/dir_probe.h"
#include "platform/fs.h"
#include "store_fixture.h"

namespace certnook::platform {
namespace {

class DirProbe : public store::testing::ScratchDir {};

TEST_F(DirProbe, FindsUnwritableFoldersAndLeavesNothingBehind) {
    EXPECT_TRUE(probe_writable_dir(path("a/b/c")));
    // Even the topmost missing parent is gone after probing a/b/c.
    EXPECT_FALSE(std::filesystem::exists(path("a")));

    std::filesystem::create_directories(path("kept"));
    EXPECT_TRUE(probe_writable_dir(path("kept")));
    EXPECT_TRUE(std::filesystem::is_empty(path("kept")));

    ASSERT_TRUE(write_file(path("file"), "x", 0644));
    // A regular file stands where a parent folder is needed, so creating sub fails and the error
    // names mkdir.
    auto st = probe_writable_dir(path("file/sub"));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("mkdir"), std::string::npos) << st.error().message;
    EXPECT_FALSE(probe_writable_dir("/proc/certnook-nope"));
}

}  // namespace
}  // namespace certnook::platform
