/*
 * Checks how entries are read from a folder store, directly and through a cache. The first test
 * lays files out by hand and maps each incomplete or unreachable entry to its fault. The fixture
 * after it sets a cached reader beside a plain one over the same store and compares their answers
 * as text while entries are saved, edited, half committed and deleted. The plain reader is the
 * reference for what the disk holds.
 */
#include "http/store_entries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "store/folder_store.h"
#include "store_fixture.h"

namespace certnook::http {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text) {
    // The parent folders come first, because an output stream does not create them. The stream is
    // a temporary, so it is flushed and closed before the store reads the file.
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

TEST(StoreEntries, MapsEachStoreOutcomeToItsRow) {
    const fs::path root = fs::path(::testing::TempDir()) / "certnook-store-entries";
    fs::remove_all(root);
    fs::path store_dir = root / "cert";
    for (const char* name : {"www", "nokey", "noinfo"})
        put(store_dir / name / "fullchain.pem", "chain");
    put(store_dir / "www" / "privkey.pem", "key");
    put(store_dir / "www" / "info.json", "{}");
    put(store_dir / "noinfo" / "privkey.pem", "key");
    put(store_dir / "nochain" / "info.json", "{}");
    // A complete entry beside the store folder: its kNoEntry below shows that the name is refused,
    // not that files are absent.
    put(root / "outside" / "fullchain.pem", "x");
    put(root / "outside" / "privkey.pem", "x");
    put(root / "outside" / "info.json", "x");

    store::FolderStore store(store_dir.string());
    EntryReader read = store_entry_reader(store);
    auto www = read("www");
    ASSERT_TRUE(www);
    EXPECT_EQ(www->fullchain, "chain");
    EXPECT_EQ(www->privkey, "key");
    EXPECT_EQ(www->info, "{}");

    // nokey lacks both key and info yet must report kKey, and nochain lacks chain and key yet must
    // report kChain, so the table also fixes the order of the checks: chain, key, info.
    const std::pair<std::string, store::EntryFault> failures[] = {
        {"missing", store::EntryFault::kNoEntry},
        {"nochain", store::EntryFault::kChain},
        {"nokey", store::EntryFault::kKey},
        {"noinfo", store::EntryFault::kInfo},
        {"../outside", store::EntryFault::kNoEntry},
        {"..", store::EntryFault::kNoEntry},
        {"", store::EntryFault::kChain},  // the store's folder itself holds no fullchain.pem
    };
    for (const auto& [name, fault] : failures) {
        auto r = read(name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), fault) << name;
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace certnook::http

namespace certnook::http {
namespace {

using store::testing::vector_cert;

// The cached reader against the plain one: same answers, whoever changed the entry last.
class CachedEntries : public store::testing::ScratchDir {
  protected:
    // Returns the cached JSON, or the fault as a number, so that success and failure alike can be
    // compared with on_disk. The marker text keeps an entry without JSON apart from a rendered
    // one.
    std::string served(const std::string& name) {
        auto e = cached_(name);
        if (!e) return "fault " + std::to_string(static_cast<int>(e.error()));
        return e->domain_json ? *e->domain_json : "<no json>";
    }
    std::string on_disk(const std::string& name) {
        auto e = plain_(name);
        return e ? domain_data_json(*e) : "fault " + std::to_string(static_cast<int>(e.error()));
    }
    void SetUp() override {
        ScratchDir::SetUp();
        store_ = std::make_unique<store::FolderStore>(path("cert"));
        cached_ = cached_entry_reader(*store_);
        plain_ = store_entry_reader(*store_);
    }
    // Declared before the readers made from it, so it is destroyed after them.
    std::unique_ptr<store::CertStore> store_;
    EntryReader cached_;
    EntryReader plain_;
};

TEST_F(CachedEntries, FollowsSavesOfThisProcessAndOfAnother) {
    ASSERT_TRUE(store_->Save("www", vector_cert("custom-plain")));
    const std::string first = on_disk("www");
    ASSERT_NE(first.find("secret-custom-plain"), std::string::npos);
    EXPECT_EQ(served("www"), first);
    EXPECT_EQ(served("www"), first);  // from memory now

    ASSERT_TRUE(store_->Save("www", vector_cert("custom-leaf")));
    EXPECT_EQ(served("www"), on_disk("www"));
    // Without this, the comparison above would also pass if both readers still gave the first
    // certificate.
    EXPECT_NE(served("www"), first);

    // Another process (here: another store object, whose saves this one does not count).
    store::FolderStore other(path("cert"));
    ASSERT_TRUE(other.Save("www", vector_cert("custom-pss2")));
    EXPECT_NE(on_disk("www").find("secret-custom-pss2"), std::string::npos);
    EXPECT_EQ(served("www"), on_disk("www"));
}

TEST_F(CachedEntries, AFileChangedOrGoneIsNoticed) {
    ASSERT_TRUE(store_->Save("www", vector_cert("custom-plain")));
    ASSERT_EQ(served("www"), on_disk("www"));

    // Rewritten in place (an operator's editor), with another length.
    ASSERT_TRUE(platform::write_file(path("cert/www/info.json"), "{\"edited\":1}", 0644));
    EXPECT_NE(served("www").find("edited"), std::string::npos);

    // A commit marked but not finished: the staged copies are the entry, and stay unkept.
    ASSERT_TRUE(platform::write_file(path("cert/www/.privkey.pem.tmp"), "staged key", 0600));
    ASSERT_TRUE(platform::write_file(path("cert/www/.fullchain.pem.tmp"), "staged", 0644));
    ASSERT_TRUE(platform::write_file(path("cert/www/.info.json.tmp"), "{}", 0644));
    // The marker goes in last, once the three staged copies exist; from then on both readers must
    // answer from the staged files, not from the finished ones beside them.
    ASSERT_TRUE(platform::write_file(path("cert/www/.certnook.commit"), "", 0644));
    EXPECT_EQ(served("www"), on_disk("www"));
    EXPECT_NE(served("www").find("staged key"), std::string::npos);

    // Removing the folder takes the marker and the staged copies along, so the rebuilt folder
    // holds a chain alone and must fail on its key rather than answer from memory.
    std::filesystem::remove_all(path("cert/www"));
    EXPECT_EQ(served("www"), "fault " + std::to_string(static_cast<int>(store::EntryFault::kNoEntry)));
    std::filesystem::create_directories(path("cert/www"));
    ASSERT_TRUE(platform::write_file(path("cert/www/fullchain.pem"), "c", 0644));
    EXPECT_EQ(served("www"), "fault " + std::to_string(static_cast<int>(store::EntryFault::kKey)));
}

}  // namespace
}  // namespace certnook::http
