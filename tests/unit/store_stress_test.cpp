// Saves racing with reads of the same entry: readers in this process see one whole entry,
// never a mix of two saves; a reader that takes no lock (another process) never sees a torn file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "store/cert_store.h"
#include "store/folder_store.h"
#include "store_fixture.h"

namespace certnook::store {
namespace {

using testing::vector_cert;

class StoreStress : public testing::ScratchDir {
  protected:
    std::filesystem::path base_dir() const override {
        std::error_code ec;
        if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
        return ScratchDir::base_dir();
    }
};

TEST_F(StoreStress, ReadersNeverSeeATornOrMixedEntry) {
    const IssuedCert generations[2] = {vector_cert("custom-leaf"), vector_cert("custom-plain")};
    FolderStore store(path("certs"));
    ASSERT_TRUE(store.Save("e", generations[0]));
    EntryFiles expected[2];
    for (int g : {1, 0}) {
        ASSERT_TRUE(store.Save("e", generations[g]));
        expected[g] = *store.Read("e");
    }
    auto generation_of = [&](const std::string& text, std::string EntryFiles::*file) {
        for (int g : {0, 1})
            if (text == expected[g].*file) return g;
        return -1;
    };

    std::atomic<bool> done{false};
    std::atomic<int> locked_reads{0}, raw_reads{0}, mixed{0}, torn{0};
    std::thread locked_reader([&] {
        while (!done) {
            auto files = store.Read("e");
            if (!files) {
                ++torn;
                continue;
            }
            int a = generation_of(files->fullchain, &EntryFiles::fullchain);
            int b = generation_of(files->privkey, &EntryFiles::privkey);
            int c = generation_of(files->info, &EntryFiles::info);
            if (a < 0 || b < 0 || c < 0)
                ++torn;
            else if (a != b || b != c)
                ++mixed;
            ++locked_reads;
        }
    });
    std::thread raw_reader([&] {
        while (!done) {
            [[maybe_unused]] auto began = std::chrono::steady_clock::now();
            auto info = platform::read_file(path("certs/e/info.json"));
            if (!info || generation_of(*info, &EntryFiles::info) < 0) ++torn;
            ++raw_reads;
#ifdef _WIN32
            // Windows cannot replace a file while another program has it open; a reader that
            // never let go would hold every save off (they fail after ~2 s of retries). It keeps
            // the file for at most a fifth of the time, however slow a starved machine makes
            // each read.
            auto held = std::chrono::steady_clock::now() - began;
            std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(
                4 * held, std::chrono::milliseconds(1)));
#endif
        }
    });
    int failed_saves = 0;
    std::string first_failure;
    for (int i = 0; i < 1000; ++i)
        if (auto saved = store.Save("e", generations[i % 2]); !saved && failed_saves++ == 0)
            first_failure = saved.error().message;
    done = true;
    locked_reader.join();
    raw_reader.join();

    EXPECT_EQ(failed_saves, 0) << first_failure;
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(mixed, 0);
    EXPECT_GT(locked_reads, 0);
    EXPECT_GT(raw_reads, 0);
    EXPECT_EQ(read("certs/e/info.json"), expected[1].info);  // the last save was generation 1
}

}  // namespace
}  // namespace certnook::store
