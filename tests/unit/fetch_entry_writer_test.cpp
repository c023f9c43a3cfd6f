#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>

#include "fetch/entry_writer.h"
#include "platform/fs.h"
#include "store_fixture.h"
#include "support/platform_quirks.h"

namespace certnook::fetch {
namespace {

class EntryWriter : public store::testing::ScratchDir {
  protected:
    unsigned long long inode(const std::string& relative) const {
        auto id = platform::file_identity(path(relative));
        return id ? id->inode : 0;
    }
};

TEST_F(EntryWriter, WritesOnlyWhatChangedAndKeepsTheKeyPrivate) {
    const EntryFiles first{"chain-1", "key-1", "{}"};
    auto wrote = WriteEntryIfChanged(path("out/www"), first);
    ASSERT_TRUE(wrote && *wrote);
    EXPECT_EQ(read("out/www/privkey.pem"), "key-1");
    if (!testing_support::under_wine()) {  // Wine keeps no ACLs: every file reads 0644
        EXPECT_EQ(mode("out/www/privkey.pem"), 0600);
        EXPECT_EQ(mode("out/www/fullchain.pem"), 0644);
    }

    const unsigned long long chain = inode("out/www/fullchain.pem"), info = inode("out/www/info.json");
    wrote = WriteEntryIfChanged(path("out/www"), first);
    ASSERT_TRUE(wrote);
    EXPECT_FALSE(*wrote);
    EXPECT_EQ(inode("out/www/fullchain.pem"), chain);

    // A key made readable by others is narrowed again; that alone is no change of content.
#ifdef _WIN32
    GTEST_SKIP() << "opening the key up to others takes chmod: POSIX modes only";
#else
    ::chmod(path("out/www/privkey.pem").c_str(), 0644);
#endif
    wrote = WriteEntryIfChanged(path("out/www"), first);
    ASSERT_TRUE(wrote);
    EXPECT_FALSE(*wrote);
    EXPECT_EQ(mode("out/www/privkey.pem"), 0600);
    EXPECT_EQ(inode("out/www/fullchain.pem"), chain);

    ::chmod(path("out/www/privkey.pem").c_str(), 0644);
    wrote = WriteEntryIfChanged(path("out/www"), EntryFiles{"chain-2", "key-1", "{}"});
    ASSERT_TRUE(wrote && *wrote);
    EXPECT_EQ(read("out/www/fullchain.pem"), "chain-2");
    EXPECT_EQ(mode("out/www/privkey.pem"), 0600);
    EXPECT_EQ(inode("out/www/info.json"), info);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path("out/www")),
                            std::filesystem::directory_iterator()),
              3);
}

}  // namespace
}  // namespace certnook::fetch
