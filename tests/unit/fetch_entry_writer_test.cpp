#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fetch/entry_writer.h"
#include "store_fixture.h"

namespace certnook::fetch {
namespace {

class EntryWriter : public store::testing::ScratchDir {
  protected:
    ino_t inode(const std::string& relative) const {
        struct stat st;
        return ::stat(path(relative).c_str(), &st) == 0 ? st.st_ino : 0;
    }
};

TEST_F(EntryWriter, WritesOnlyWhatChangedAndKeepsTheKeyPrivate) {
    const EntryFiles first{"chain-1", "key-1", "{}"};
    auto wrote = WriteEntryIfChanged(path("out/www"), first);
    ASSERT_TRUE(wrote && *wrote);
    EXPECT_EQ(read("out/www/privkey.pem"), "key-1");
    EXPECT_EQ(mode("out/www/privkey.pem"), 0600);
    EXPECT_EQ(mode("out/www/fullchain.pem"), 0644);

    const ino_t chain = inode("out/www/fullchain.pem"), info = inode("out/www/info.json");
    wrote = WriteEntryIfChanged(path("out/www"), first);
    ASSERT_TRUE(wrote);
    EXPECT_FALSE(*wrote);
    EXPECT_EQ(inode("out/www/fullchain.pem"), chain);

    // A key made readable by others counts as changed and is narrowed again.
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
