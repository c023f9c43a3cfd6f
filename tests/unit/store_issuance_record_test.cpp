#include "store/issuance_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "store/cert_store.h"
#include "store/folder_store.h"
#include "x509/cert_time.h"
#include "fuzz_finding.h"
#include "store_fixture.h"

namespace certnook::store {
namespace {

using std::chrono::sys_seconds;
using namespace std::chrono_literals;

class IssuanceRecord : public testing::ScratchDir {
  protected:
    void write_record(const std::string& text) {
        std::filesystem::create_directories(path("e"));
        std::ofstream(path("e/issuances.txt"), std::ios::binary) << text;
    }
};

const sys_seconds kNoon{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 12h};

TEST_F(IssuanceRecord, AMissingRecordHoldsNothingAndRecordingCreatesIt) {
    auto none = ReadIssuances(path("e"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    std::filesystem::create_directories(path("e"));
    ASSERT_TRUE(RecordIssuance(path("e"), kNoon));
    ASSERT_TRUE(RecordIssuance(path("e"), kNoon + 90s));
    EXPECT_EQ(read("e/issuances.txt"), "2026-12-15T12:00:00Z\n2026-12-15T12:01:30Z\n");
    EXPECT_EQ(ReadIssuances(path("e")).value(), (std::vector<sys_seconds>{kNoon, kNoon + 90s}));
}

// A damaged record keeps what can still be read; the next issuance rewrites it clean.
TEST_F(IssuanceRecord, UnreadableLinesAreSkippedThenDropped) {
    write_record("2026-12-15T10:00:00Z\ngarbage\n\n2026-12-15T11:00:00+01:00\r\n\x01\xff"
                 "2026-12-1");
    auto times = ReadIssuances(path("e"));
    ASSERT_TRUE(times);
    EXPECT_EQ(*times, (std::vector<sys_seconds>{kNoon - 2h, kNoon - 2h}));
    ASSERT_TRUE(RecordIssuance(path("e"), kNoon));
    EXPECT_EQ(read("e/issuances.txt"),
              "2026-12-15T10:00:00Z\n2026-12-15T10:00:00Z\n2026-12-15T12:00:00Z\n");
}

// A line whose offset moves it out of years 0000-9999 could not be written back in the same
// form: it is skipped at the first read, not carried into the record and lost at the next.
TEST_F(IssuanceRecord, TimesOutsideTheWritableYearsAreSkipped) {
    for (const char* finding : {"issuances-line-past-9999.txt", "issuances-line-before-0000.txt"}) {
        write_record("2026-12-15T10:00:00Z\n" + testing_support::fuzz_finding(finding) +
                     "9999-12-31T22:59:59-01:00\n");
        EXPECT_EQ(ReadIssuances(path("e")).value(),
                  (std::vector<sys_seconds>{kNoon - 2h, x509::kLastWritable}))
            << finding;
        ASSERT_TRUE(RecordIssuance(path("e"), kNoon));
        EXPECT_EQ(read("e/issuances.txt"),
                  "2026-12-15T10:00:00Z\n2026-12-15T12:00:00Z\n9999-12-31T23:59:59Z\n")
            << finding;
    }
}

TEST_F(IssuanceRecord, KeepsTheNewestTimesOnly) {
    std::string text;
    std::filesystem::create_directories(path("e"));
    for (size_t i = 0; i < kIssuanceRecordMax; ++i)
        text += x509::rfc3339_utc(x509::Instant{kNoon - std::chrono::hours(kIssuanceRecordMax - i), 0}) + "\n";
    write_record(text);
    ASSERT_TRUE(RecordIssuance(path("e"), kNoon));
    auto times = ReadIssuances(path("e")).value();
    ASSERT_EQ(times.size(), kIssuanceRecordMax);
    EXPECT_EQ(times.front(), kNoon - std::chrono::hours(kIssuanceRecordMax - 1));
    EXPECT_EQ(times.back(), kNoon);
}

TEST_F(IssuanceRecord, ARecordThatCannotBeReadIsAnError) {
    std::filesystem::create_directories(path("e/issuances.txt"));  // a directory in its place
    EXPECT_FALSE(ReadIssuances(path("e")));
}

TEST(IssuanceCount, CountsTimesWithinTheWindow) {
    const std::vector<sys_seconds> times{kNoon - 7 * 24h, kNoon - 7 * 24h + 1s, kNoon - 1h, kNoon,
                                         kNoon + 1h};
    struct Case {
        std::chrono::seconds window;
        size_t count;
    } cases[] = {{7 * 24h, 4}, {2h, 3}, {1s, 2}};
    for (const auto& c : cases) EXPECT_EQ(CountSince(times, kNoon, c.window), c.count);
}

TEST_F(IssuanceRecord, EverySaveIsRecorded) {
    FolderStore store(path("certs"));
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    ASSERT_TRUE(store.Save("e", testing::vector_cert("custom-leaf")));
    ASSERT_TRUE(store.Save("e", testing::vector_cert("custom-plain")));
    auto times = ReadIssuances(store.entry_dir("e")).value();
    ASSERT_EQ(times.size(), 2u);
    EXPECT_GE(times[0], before);
    EXPECT_LE(times[1] - before, 60s);
    EXPECT_EQ(mode("certs/e/issuances.txt") & 0777, 0644);
}

}  // namespace
}  // namespace certnook::store
