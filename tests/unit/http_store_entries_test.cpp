#include "http/store_entries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace certnook::http {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text) {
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
    put(root / "outside" / "fullchain.pem", "x");
    put(root / "outside" / "privkey.pem", "x");
    put(root / "outside" / "info.json", "x");

    store::CertStore store(store_dir.string());
    EntryReader read = store_entry_reader(store);
    auto www = read("www");
    ASSERT_TRUE(www);
    EXPECT_EQ(www->fullchain, "chain");
    EXPECT_EQ(www->privkey, "key");
    EXPECT_EQ(www->info, "{}");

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
