#include "store/last_attempt.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "store/cert_store.h"
#include "store/folder_store.h"
#include "store_fixture.h"

namespace certnook::store {
namespace {

using namespace std::chrono;

const sys_seconds kNoon{sys_days{2026y / December / 15} + hours(12)};

class LastAttemptFile : public testing::ScratchDir {
  protected:
    void SetUp() override {
        ScratchDir::SetUp();
        std::filesystem::create_directories(path("certs/e"));
    }
    size_t files_in(const std::string& dir) const {
        size_t n = 0;
        for ([[maybe_unused]] const auto& item : std::filesystem::directory_iterator(path(dir)))
            ++n;
        return n;
    }
};

TEST_F(LastAttemptFile, WritesAndReadsBackEachKindOfOutcome) {
    FolderStore store(path("certs"));
    struct Case {
        const char* what;
        LastAttempt attempt;
        const char* file;
    } cases[] = {
        {"success",
         {kNoon, true, "", std::nullopt},
         "{\"at\":\"2026-12-15T12:00:00Z\",\"result\":\"ok\"}\n"},
        {"failure",
         {kNoon, false, "dns: <AddDomainRecord> failed", std::nullopt},
         "{\"at\":\"2026-12-15T12:00:00Z\",\"result\":\"failed\","
         "\"error\":\"dns: \\u003cAddDomainRecord\\u003e failed\"}\n"},
        {"rate limited",
         {kNoon, false, "rateLimited", kNoon + hours(1)},
         "{\"at\":\"2026-12-15T12:00:00Z\",\"result\":\"failed\",\"error\":\"rateLimited\","
         "\"heldUntil\":\"2026-12-15T13:00:00Z\"}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(RecordLastAttempt(store, "e", c.attempt));
        EXPECT_EQ(read("certs/e/last-attempt.json"), c.file);
        EXPECT_EQ(ReadLastAttempt(path("certs/e")).value(), c.attempt);
    }
#ifndef _WIN32
    EXPECT_EQ(mode("certs/e/last-attempt.json"), 0644);
#endif
    // Replaced in place: the lock file and the record, no temporary file.
    EXPECT_EQ(files_in("certs/e"), 2u);
}

TEST_F(LastAttemptFile, AFailureTextIsKeptOnOneLineAndCut) {
    FolderStore store(path("certs"));
    const std::string long_text = "first\nsecond\x1b[2J" + std::string(10000, 'x');
    ASSERT_TRUE(RecordLastAttempt(store, "e", {kNoon, false, long_text, std::nullopt}));
    auto back = ReadLastAttempt(path("certs/e"));
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->error.rfind("first second\\x1b[2Jxxx", 0), 0u) << (*back)->error;
    EXPECT_LE((*back)->error.size(), kLastAttemptErrorMax + 3);
}

TEST_F(LastAttemptFile, WritesNothingOutsideAnExistingEntryFolder) {
    FolderStore store(path("certs"));
    // A first issuance that failed leaves the store as it was.
    ASSERT_TRUE(RecordLastAttempt(store, "new", {kNoon, false, "failed", std::nullopt}));
    EXPECT_FALSE(std::filesystem::exists(path("certs/new")));
    EXPECT_FALSE(ReadLastAttempt(path("certs/new")).value());
    // A name that climbs out of the store is refused before anything is touched.
    EXPECT_FALSE(RecordLastAttempt(store, "../e", {kNoon, true, "", std::nullopt}));
    EXPECT_FALSE(std::filesystem::exists(path("e")));
    EXPECT_FALSE(RecordLastAttempt(
        store, "e", {sys_seconds(sys_days{year{-1} / 1 / 1}), true, "", std::nullopt}));
    EXPECT_FALSE(std::filesystem::exists(path("certs/e/last-attempt.json")));
}

TEST_F(LastAttemptFile, ContentThisStoreCouldNotHaveWrittenIsRefused) {
    struct Case {
        const char* content;
        const char* error;
    } cases[] = {
        {"{\"at\":", "not JSON"},
        {"[]", "not a JSON object"},
        {"{\"result\":\"ok\"}", "no text at"},
        {"{\"at\":\"yesterday\",\"result\":\"ok\"}", "at is not a time"},
        {"{\"at\":\"2026-12-15T12:00:00Z\",\"result\":\"maybe\"}",
         "result is neither ok nor failed"},
        {"{\"at\":\"2026-12-15T12:00:00Z\",\"result\":\"failed\",\"error\":7}", "no text error"},
        {"{\"at\":\"2026-12-15T12:00:00Z\",\"result\":\"failed\",\"heldUntil\":\"soon\"}",
         "heldUntil is not a time"},
        {"{\"at\":{\"a\":{\"b\":1}}}", "JSON nested deeper than 2 levels"},
    };
    for (const Case& c : cases) {
        write("certs/e/last-attempt.json", c.content);
        auto back = ReadLastAttempt(path("certs/e"));
        ASSERT_FALSE(back) << c.content;
        EXPECT_EQ(back.error().message, path("certs/e") + "/last-attempt.json: " + c.error)
            << c.content;
    }
}

// A record staged by a process that died before renaming it goes at the next save, like the
// entry's other temporary files; the record itself stays.
TEST_F(LastAttemptFile, AStrandedTemporaryRecordGoesAtTheNextSave) {
    FolderStore store(path("certs"));
    ASSERT_TRUE(store.Save("e", testing::vector_cert("custom-leaf")));
    ASSERT_TRUE(RecordLastAttempt(store, "e", {kNoon, true, "", std::nullopt}));
    write("certs/e/.last-attempt.json.tmp4242-1-0", "{");
    ASSERT_TRUE(store.Save("e", testing::vector_cert("custom-leaf")));
    EXPECT_FALSE(std::filesystem::exists(path("certs/e/.last-attempt.json.tmp4242-1-0")));
    EXPECT_TRUE(ReadLastAttempt(path("certs/e")).value());
}

}  // namespace
}  // namespace certnook::store
