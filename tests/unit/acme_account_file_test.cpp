#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "acme/account_file.h"
#include "acme/jws.h"
#include "store/folder_store.h"
#include "support/platform_quirks.h"
#include "support/scratch_dir.h"

namespace certnook::acme {
namespace {

class AccountFilesTest : public testing_support::ScratchDir {
  protected:
    AccountFiles files() {
        if (!store_) store_ = std::make_unique<store::FolderStore>(path("cert"));
        return AccountFiles::InStore(*store_);
    }
    std::unique_ptr<store::FolderStore> store_;
};

constexpr const char* kDir = "https://127.0.0.1:14000/dir";

TEST_F(AccountFilesTest, KeepsOneAccountPerDirectoryAndEmail) {
    auto key = AccountKey::Generate();
    ASSERT_TRUE(key);
    EXPECT_FALSE(files().Load(kDir, "ops@example.com"));  // nothing kept yet
    ASSERT_TRUE(files().Save(kDir, "ops@example.com", key->get(), "https://ca/acct/1"));

    auto kept = files().Load(kDir, "ops@example.com");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->url, "https://ca/acct/1");
    EXPECT_EQ(EVP_PKEY_eq(kept->key.get(), key->get()), 1);
    if (!testing_support::under_wine()) {
        EXPECT_EQ(platform::file_mode(files().path_for(kDir, "ops@example.com")), 0600);
    }

    // Another e-mail or another CA is another account, in a file of its own.
    EXPECT_FALSE(files().Load(kDir, "other@example.com"));
    EXPECT_FALSE(files().Load("https://127.0.0.1:14001/dir", "ops@example.com"));
    EXPECT_NE(files().path_for(kDir, "a@example.com"), files().path_for(kDir, "b@example.com"));

    // A second save replaces the first whole.
    auto next = AccountKey::Generate();
    ASSERT_TRUE(files().Save(kDir, "ops@example.com", next->get(), "https://ca/acct/2"));
    kept = files().Load(kDir, "ops@example.com");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->url, "https://ca/acct/2");
    EXPECT_EQ(EVP_PKEY_eq(kept->key.get(), next->get()), 1);
}

TEST_F(AccountFilesTest, AFileThatHoldsNoUsableAccountCountsAsNone) {
    auto key = AccountKey::Generate();
    ASSERT_TRUE(files().Save(kDir, "ops@example.com", key->get(), "https://ca/acct/1"));
    const std::string file = files().path_for(kDir, "ops@example.com");
    const std::string good = *platform::read_file(file);
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::string broken[] = {
        "",
        "not json",
        good.substr(0, good.size() / 2),
        replace("ops@example.com", "someone@example.com"),  // the file of another pair
        replace("https://ca/acct/1", ""),
        replace("-----BEGIN PRIVATE KEY-----", "-----BEGIN NOTHING-----"),
    };
    for (const std::string& text : broken) {
        ASSERT_TRUE(platform::write_file(file, text, 0600));
        EXPECT_FALSE(files().Load(kDir, "ops@example.com")) << text;
    }
}

}  // namespace
}  // namespace certnook::acme
