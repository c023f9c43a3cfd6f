// The API's clients in the folder store (files under CertDir/.clients, their version as another
// process sees it), the inventory's stored form, its write policy and the stale rule.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "clients/client_directory.h"
#include "clients/client_key.h"
#include "clients/inventory.h"
#include "log/capture.h"
#include "platform/fs.h"
#include "store/folder_store.h"
#include "store/store_path.h"
#include "store_fixture.h"
#include "support/eventually.h"

namespace certnook::clients {
namespace {

using namespace std::chrono_literals;
using store::FolderStore;
using std::chrono::sys_seconds;

class FolderClients : public store::testing::ScratchDir {
  protected:
    std::string cert() const { return path("cert"); }
};

TEST_F(FolderClients, WritesReadsAndRemovesRecordsAndInventories) {
    FolderStore s(cert());
    EXPECT_TRUE(s.ClientTexts()->empty());  // no folder yet: no clients, no error
    ASSERT_TRUE(s.WriteClientText("web1", "{\"a\":1}"));
    ASSERT_TRUE(s.WriteClientText("web2", "{\"b\":2}"));
    ASSERT_TRUE(s.WriteInventoryText("web1", "{\"inv\":1}"));
    EXPECT_EQ(read("cert/.clients/web1.json"), "{\"a\":1}");
    EXPECT_EQ(read("cert/.clients/inventory/web1.json"), "{\"inv\":1}");
    auto texts = s.ClientTexts();
    ASSERT_TRUE(texts);
    EXPECT_EQ(*texts, (std::map<std::string, std::string>{{"web1", "{\"a\":1}"},
                                                         {"web2", "{\"b\":2}"}}));
    EXPECT_EQ(*s.InventoryTexts(), (std::map<std::string, std::string>{{"web1", "{\"inv\":1}"}}));

    // Leftovers of an interrupted write and other files are no records.
    write("cert/.clients/.web3.json.tmp1-2", "{}");
    write("cert/.clients/notes.txt", "x");
    EXPECT_EQ(s.ClientTexts()->size(), 2u);

    ASSERT_TRUE(s.RemoveClientText("web1"));
    EXPECT_EQ(platform::path_state(path("cert/.clients/web1.json")), platform::PathState::kMissing);
    EXPECT_EQ(platform::path_state(path("cert/.clients/inventory/web1.json")),
              platform::PathState::kMissing);
    EXPECT_EQ(s.ClientTexts()->size(), 1u);
    EXPECT_TRUE(s.RemoveClientText("web1"));  // gone already: nothing to do
}

TEST_F(FolderClients, RefusesNamesThatAreNotOnePlainName) {
    FolderStore s(cert());
    for (const std::string& bad : {std::string("../x"), std::string("a/b"), std::string(".hidden"),
                                   std::string(""), std::string("a\\b"), std::string("a\0b", 3),
                                   std::string("..")}) {
        EXPECT_FALSE(s.WriteClientText(bad, "{}")) << bad;
        EXPECT_FALSE(s.WriteInventoryText(bad, "{}")) << bad;
        EXPECT_FALSE(s.RemoveClientText(bad)) << bad;
    }
    EXPECT_EQ(platform::path_state(path("x.json")), platform::PathState::kMissing);
    EXPECT_EQ(platform::path_state(path("cert/.clients")), platform::PathState::kMissing);
}

TEST_F(FolderClients, TheClientsFolderIsNeverAnEntry) {
    FolderStore s(cert());
    ASSERT_TRUE(s.WriteClientText("web1", "{}"));
    // Even with an entry's files in it, the folder is not one.
    write("cert/.clients/fullchain.pem", "x");
    write("cert/.clients/privkey.pem", "x");
    write("cert/.clients/info.json", "{}");
    EXPECT_TRUE(s.EntryNames()->empty());
    EXPECT_FALSE(s.Read(".clients").has_value());
    for (const char* name : {".clients", ".Clients", "./.clients", "a/../.clients", ".clients/x"})
        EXPECT_FALSE(store::check_save_name(name)) << name;
    EXPECT_FALSE(store::readable_entry_name(".clients"));
    EXPECT_TRUE(store::check_save_name(".clientsx"));
    EXPECT_FALSE(s.Save(".clients", store::testing::vector_cert("rsa2048-leaf")));
}

using testing_support::eventually;

TEST_F(FolderClients, VersionFollowsWritesHereAndByAnotherWriter) {
    FolderStore service(cert());
    FolderStore command_line(cert());  // another process's view of the same folder
    const uint64_t empty = service.ClientsVersion();
    EXPECT_EQ(service.ClientsVersion(), empty);  // nothing changed: the same value

    ASSERT_TRUE(service.WriteClientText("web1", "{}"));
    EXPECT_NE(service.ClientsVersion(), empty);

    uint64_t before = service.ClientsVersion();
    ASSERT_TRUE(command_line.WriteClientText("web2", "{}"));
    EXPECT_TRUE(eventually([&] { return service.ClientsVersion() != before; }));

    before = service.ClientsVersion();
    ASSERT_TRUE(command_line.RemoveClientText("web2"));
    EXPECT_TRUE(eventually([&] { return service.ClientsVersion() != before; }));
}

TEST_F(FolderClients, VersionMovesOnWhileTheFolderJustChanged) {
    // A second write in the same timestamp tick leaves the folder's stat as it was; while the
    // folder changed recently the version keeps moving, so that write is read within seconds.
    FolderStore service(cert());
    FolderStore command_line(cert());
    ASSERT_TRUE(command_line.WriteClientText("web1", "{}"));
    const uint64_t first = service.ClientsVersion();
    EXPECT_TRUE(eventually([&] { return service.ClientsVersion() != first; }));
    // Once the folder is older than the window, the version settles.
    EXPECT_TRUE(eventually([&] {
        uint64_t a = service.ClientsVersion();
        return a == service.ClientsVersion() &&
               platform::wall_clock_ns() -
                       platform::file_identity(path("cert/.clients"))->modified_ns >
                   3'000'000'000LL;
    }));
    const uint64_t settled = service.ClientsVersion();
    EXPECT_EQ(service.ClientsVersion(), settled);
}

ClientRecord record_named(const std::string& name, char key_byte) {
    ClientRecord r;
    r.name = name;
    r.keys = {std::string(kRawKeyBytes, key_byte)};
    r.entries = {"www"};
    r.created = r.updated = sys_seconds{1'765'950'000s};
    return r;
}

TEST_F(FolderClients, DirectoryFollowsTheStoreAndKeepsTheLastGoodSet) {
    FolderStore service(cert());
    FolderStore command_line(cert());
    ASSERT_TRUE(save_client(command_line, record_named("web1", 1)));
    ClientDirectory directory(service);
    auto first = directory.current();
    ASSERT_TRUE(first->find("web1"));
    EXPECT_EQ(directory.current(), first) << "unchanged: the same set, not read again";

    // Added by another process; a damaged record shuts out that client only.
    ASSERT_TRUE(save_client(command_line, record_named("web2", 2)));
    write("cert/.clients/web3.json", "{not json");
    // Copied under another name, a record would let its key act as two clients.
    write("cert/.clients/web4.json", client_record_json(record_named("web1", 1)));
    EXPECT_TRUE(eventually([&] { return directory.current()->find("web2") != nullptr; }));
    EXPECT_FALSE(directory.current()->find("web3"));
    EXPECT_FALSE(directory.current()->find("web4"));
    EXPECT_TRUE(directory.current()->find("web1"));

    // The folder cannot be listed: the last set read stays in force, and it is said once.
    log::LogCapture capture;
    std::filesystem::rename(path("cert/.clients"), path("cert/clients.away"));
    write("cert/.clients", "not a folder");
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(directory.current()->find("web2"));
    int said = 0;
    for (const auto& m : capture.messages()) said += m.find("cannot be read") != std::string::npos;
    EXPECT_EQ(said, 1) << capture.text();

    // Back, with web2 removed meanwhile.
    std::filesystem::remove(path("cert/.clients"));
    std::filesystem::rename(path("cert/clients.away"), path("cert/.clients"));
    ASSERT_TRUE(remove_client(command_line, "web2"));
    EXPECT_TRUE(eventually([&] { return directory.current()->find("web2") == nullptr; }));
    EXPECT_TRUE(directory.current()->find("web1"));
}

TEST(Inventory, StoredFormRoundTrips) {
    ClientInventory inv;
    inv.last_seen = sys_seconds{1765950000s};
    inv.entries["www"] = Sighting{"3a4f", sys_seconds{1765940000s}, "192.0.2.7"};
    inv.entries["shop-1"] = Sighting{"0b", sys_seconds{1765930000s}, "2001:db8::1"};
    auto back = parse_inventory(inventory_json(inv));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->last_seen, inv.last_seen);
    ASSERT_EQ(back->entries.size(), 2u);
    EXPECT_EQ(back->entries["www"].serial, "3a4f");
    EXPECT_EQ(back->entries["www"].at, inv.entries["www"].at);
    EXPECT_EQ(back->entries["shop-1"].address, "2001:db8::1");

    for (const char* bad : {"", "[]", "{\"entries\":{}}", "{\"last_seen\":\"x\",\"entries\":{}}",
                            "{\"last_seen\":\"2026-01-01T00:00:00Z\",\"entries\":[]}",
                            "{\"last_seen\":\"2026-01-01T00:00:00Z\",\"entries\":{\"w\":"
                            "{\"serial\":1,\"at\":\"2026-01-01T00:00:00Z\",\"address\":\"\"}}}"})
        EXPECT_FALSE(parse_inventory(bad)) << bad;
}

TEST(Inventory, StaleTable) {
    const sys_seconds saved{1'000'000s};
    const auto after = 24h;
    struct Case {
        const char* what;
        std::string last_serial, current;
        std::chrono::seconds since_save;
        bool stale;
    };
    const Case cases[] = {
        {"holds the current certificate", "0a1b", "0a1b", 48h, false},
        {"same serial written otherwise", "000A1B", "a1b", 48h, false},
        {"old one, renewed a while ago", "0a1b", "0c2d", 48h, true},
        {"old one, exactly at the limit", "0a1b", "0c2d", 24h, true},
        {"old one, renewed just now", "0a1b", "0c2d", 23h, false},
        {"never fetched", "", "0c2d", 48h, false},
        {"the entry has no certificate", "0a1b", "", 48h, false},
    };
    for (const Case& c : cases) {
        Sighting last{c.last_serial, saved - 1h, "192.0.2.1"};
        EXPECT_EQ(stale(last, c.current, saved, after, saved + c.since_save), c.stale) << c.what;
    }
}

class InventoryPolicy : public store::testing::ScratchDir {
  protected:
    // Whether the inventory file was replaced since the last call (each write here changes
    // the text, if only its last_seen; the identity catches a rewrite of the same text).
    bool written() {
        const std::string file = path("cert/.clients/inventory/web1.json");
        auto id = platform::file_identity(file);
        std::string text = read("cert/.clients/inventory/web1.json");
        bool changed = id != last_id_ || text != last_text_;
        last_id_ = id;
        last_text_ = text;
        return changed;
    }
    std::optional<platform::FileIdentity> last_id_;
    std::string last_text_;
};

TEST_F(InventoryPolicy, WritesOnANewSerialOrHourlyOnly) {
    FolderStore s(path("cert"));
    InventoryRecorder recorder(s);
    const sys_seconds t0{1'765'950'000s};

    struct Step {
        const char* what;
        enum { kSeen, kServed } kind;
        std::string entry, serial;
        std::chrono::seconds at;
        bool writes;
    };
    const Step steps[] = {
        {"first certificate served", Step::kServed, "www", "0a", 0s, true},
        {"the same again a minute later", Step::kServed, "www", "0a", 60s, false},
        {"a list request", Step::kSeen, "", "", 120s, false},
        {"another entry for the first time", Step::kServed, "shop", "07", 180s, true},
        {"the same again", Step::kServed, "shop", "07", 240s, false},
        {"a renewed certificate", Step::kServed, "www", "0b", 300s, true},
        {"an hour after the last write", Step::kServed, "www", "0b", 300s + 3600s, true},
        {"just under an hour after that", Step::kSeen, "", "", 300s + 7199s, false},
        {"a list request past the hour", Step::kSeen, "", "", 300s + 7200s, true},
    };
    for (const Step& step : steps) {
        if (step.kind == Step::kServed)
            recorder.served("web1", step.entry, step.serial, "192.0.2.9", t0 + step.at);
        else
            recorder.seen("web1", "192.0.2.9", t0 + step.at);
        EXPECT_EQ(written(), step.writes) << step.what;
        // In memory the sighting is always current.
        EXPECT_EQ(recorder.snapshot()["web1"].last_seen, t0 + step.at) << step.what;
    }
    auto kept = parse_inventory(read("cert/.clients/inventory/web1.json"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->last_seen, t0 + 300s + 7200s);
    EXPECT_EQ(kept->entries["www"].serial, "0b");
    EXPECT_EQ(kept->entries["shop"].serial, "07");
}

TEST_F(InventoryPolicy, StartsFromWhatTheStoreHolds) {
    FolderStore s(path("cert"));
    const sys_seconds t0{1'765'950'000s};
    ClientInventory before;
    before.last_seen = t0;
    before.entries["www"] = Sighting{"0a", t0, "192.0.2.1"};
    before.entries["mail"] = Sighting{"99", t0, "192.0.2.1"};
    ASSERT_TRUE(s.WriteInventoryText("web1", inventory_json(before)));
    (void)written();

    InventoryRecorder recorder(s);  // a restarted service
    recorder.served("web1", "www", "0a", "192.0.2.1", t0 + 60s);
    EXPECT_FALSE(written()) << "a serial it had before the restart is no change";
    recorder.served("web1", "www", "0b", "192.0.2.1", t0 + 120s);
    EXPECT_TRUE(written());
    auto kept = parse_inventory(read("cert/.clients/inventory/web1.json"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->entries["mail"].serial, "99") << "entries from before the restart are kept";
    EXPECT_EQ(kept->entries["www"].serial, "0b");
}

}  // namespace
}  // namespace certnook::clients
