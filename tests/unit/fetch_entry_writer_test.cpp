#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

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
    std::set<std::string> names(const std::string& relative) const {
        std::set<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(path(relative)))
            out.insert(e.path().filename().string());
        return out;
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
    EXPECT_EQ(names("out/www"), (std::set<std::string>{".certnook.lock", "fullchain.pem",
                                                       "info.json", "privkey.pem"}));
}

// Three texts of one generation; a folder is whole when all three are of the same one.
EntryFiles generation(int n) {
    const std::string g = std::to_string(n);
    return EntryFiles{"chain-" + g, "key-" + g, "info-" + g};
}

TEST_F(EntryWriter, ACrashedReplacementIsFinishedOrUndoneBeforeAnythingElse) {
    struct Case {
        const char* crash;
        bool marked;        // the commit mark was on disk
        bool chain_renamed; // the crash came after the chain's rename
        int expected;       // the generation the folder holds once settled
    };
    const Case cases[] = {
        {"after staging, before the mark", false, false, 1},
        {"after the mark, before any rename", true, false, 2},
        {"between the chain's and the key's rename", true, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.crash);
        const std::string rel = std::string("crash-") + (c.marked ? "m" : "u") +
                                (c.chain_renamed ? "r" : "s");
        const std::string dir = path(rel);
        ASSERT_TRUE(WriteEntryIfChanged(dir, generation(1)));
        // What a writer of generation 2 leaves when it dies there.
        write(rel + (c.chain_renamed ? "/fullchain.pem" : "/.fullchain.pem.tmp"), "chain-2");
        write(rel + "/.privkey.pem.tmp", "key-2");
        write(rel + "/.info.json.tmp", "info-2");
        if (c.marked) write(rel + "/.certnook.commit", "");

        auto folder = TargetFolder::Open(dir);
        ASSERT_TRUE(folder) << folder.error().message;
        const EntryFiles want = generation(c.expected);
        EXPECT_EQ(read(rel + "/fullchain.pem"), want.fullchain);
        EXPECT_EQ(read(rel + "/privkey.pem"), want.privkey);
        EXPECT_EQ(read(rel + "/info.json"), want.info);
        EXPECT_EQ(names(rel), (std::set<std::string>{".certnook.lock", "fullchain.pem",
                                                     "info.json", "privkey.pem"}));
        EXPECT_EQ(folder->InstalledChain(), want.fullchain);
    }
}

TEST_F(EntryWriter, TheStepBeforeTheChangeRunsOnlyForAChangeAndItsFailureKeepsTheFiles) {
    int calls = 0;
    auto folder = TargetFolder::Open(path("out"));
    ASSERT_TRUE(folder);
    auto counted = [&calls]() -> Status {
        ++calls;
        return {};
    };
    ASSERT_TRUE(folder->WriteIfChanged(generation(1), counted));
    EXPECT_EQ(calls, 1);
    auto same = folder->WriteIfChanged(generation(1), counted);
    ASSERT_TRUE(same);
    EXPECT_FALSE(*same);
    EXPECT_EQ(calls, 1);

    auto refused = folder->WriteIfChanged(generation(2), [] { return Status(fail("no room")); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "no room");
    EXPECT_EQ(read("out/fullchain.pem"), "chain-1");
    EXPECT_EQ(read("out/privkey.pem"), "key-1");
    EXPECT_EQ(names("out"), (std::set<std::string>{".certnook.lock", "fullchain.pem",
                                                   "info.json", "privkey.pem"}));
}

#ifndef _WIN32
// Memory, so that the writer's flushes stay quick across many kills.
class EntryWriterKilled : public EntryWriter {
  protected:
    std::filesystem::path base_dir() const override {
        std::error_code ec;
        if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
        return EntryWriter::base_dir();
    }
};

TEST_F(EntryWriterKilled, AWriterKilledAnywhereLeavesAWholePairAfterTheNextOpen) {
    const std::string dir = path("out");
    ASSERT_TRUE(WriteEntryIfChanged(dir, generation(0)));
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(0, 1500);
    int marked = 0;
    for (int round = 0; round < 150; ++round) {
        int started[2];
        ASSERT_EQ(::pipe(started), 0);
        pid_t writer = ::fork();
        if (writer == 0) {
            for (int i = 0;; ++i) {
                if (!WriteEntryIfChanged(dir, generation(i % 2))) ::_exit(1);
                if (i == 0) (void)!::write(started[1], "s", 1);
            }
        }
        ASSERT_GT(writer, 0);
        char byte;
        ASSERT_EQ(::read(started[0], &byte, 1), 1);
        ::close(started[0]);
        ::close(started[1]);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ::kill(writer, SIGKILL);
        int status = 0;
        ::waitpid(writer, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself in round " << round;
        if (std::filesystem::exists(dir + "/.certnook.commit")) ++marked;

        auto folder = TargetFolder::Open(dir);
        ASSERT_TRUE(folder) << folder.error().message;
        const std::string chain = read("out/fullchain.pem");
        ASSERT_TRUE(chain == "chain-0" || chain == "chain-1") << chain;
        const EntryFiles want = generation(chain.back() - '0');
        ASSERT_EQ(read("out/privkey.pem"), want.privkey) << "mixed pair in round " << round;
        ASSERT_EQ(read("out/info.json"), want.info) << "mixed entry in round " << round;
        ASSERT_EQ(names("out").size(), 4u) << "leftovers in round " << round;
    }
    std::printf("[          ] of 150 kills, %d a marked replacement\n", marked);
}
#endif

}  // namespace
}  // namespace certnook::fetch
