#include "store/renewal_record.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "store/cert_store.h"
#include "store/folder_store.h"
#include "store_fixture.h"
#include "x509/cert_time.h"

namespace certnook::store {
namespace {

using namespace std::chrono;

class RenewalRecordFile : public testing::ScratchDir {
  protected:
    void SetUp() override {
        ScratchDir::SetUp();
        std::filesystem::create_directories(path("e"));
    }
};

const sys_seconds kNoon{sys_days{2026y / December / 15} + hours(12)};

RenewalRecord sample() {
    return RenewalRecord{"aki.serial",
                         kNoon + days(60),
                         kNoon + days(30),
                         kNoon + days(32),
                         kNoon + days(31) + hours(3),
                         kNoon + hours(6),
                         "https://ca.test/why?a=<1>&b=2"};
}

TEST_F(RenewalRecordFile, WritesAndReadsBackTheSameRecord) {
    auto none = ReadRenewalRecord(path("e"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    ASSERT_TRUE(WriteRenewalRecord(path("e"), sample()));
    EXPECT_EQ(read("e/renewal.json"),
              "{\"certId\":\"aki.serial\",\"certNotAfter\":\"2027-02-13T12:00:00Z\","
              "\"windowStart\":\"2027-01-14T12:00:00Z\",\"windowEnd\":\"2027-01-16T12:00:00Z\","
              "\"renewAt\":\"2027-01-15T15:00:00Z\",\"askAgainAt\":\"2026-12-15T18:00:00Z\","
              "\"explanationUrl\":\"https://ca.test/why?a=\\u003c1\\u003e\\u0026b=2\"}\n");
#ifndef _WIN32
    EXPECT_EQ(mode("e/renewal.json"), 0644);
#endif
    auto back = ReadRenewalRecord(path("e"));
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, sample());

    RenewalRecord without_url = sample();
    without_url.explanation_url.clear();
    ASSERT_TRUE(WriteRenewalRecord(path("e"), without_url));
    EXPECT_EQ(ReadRenewalRecord(path("e")).value(), without_url);
    // Replaced in place: no temporary file stays behind.
    size_t files = 0;
    for (const auto& item : std::filesystem::directory_iterator(path("e"))) {
        EXPECT_EQ(item.path().filename().string(), "renewal.json");
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

TEST_F(RenewalRecordFile, ATimeOutsideTheWritableYearsWritesNothing) {
    ASSERT_TRUE(WriteRenewalRecord(path("e"), sample()));
    RenewalRecord far = sample();
    far.window_end = x509::kLastWritable + seconds(1);
    auto written = WriteRenewalRecord(path("e"), far);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "renewal record: windowEnd out of range");
    EXPECT_EQ(ReadRenewalRecord(path("e")).value(), sample());
}

TEST_F(RenewalRecordFile, ContentItCouldNotHaveWrittenIsAnError) {
    struct Case {
        const char* content;
        const char* error;  // after "<path>: "
    } cases[] = {
        {"", "not JSON"},
        {"{\"certId\":\"x\"", "not JSON"},
        {"\"x\"", "not a JSON object"},
        {"{}", "no text certId"},
        {"{\"certId\":[\"x\"]}", "no text certId"},
        {"{\"certId\":\"x\",\"certNotAfter\":\"2027-02-13\"}", "certNotAfter is not a time"},
        {"{\"certId\":\"x\",\"certNotAfter\":\"2027-02-13T12:00:00Z\"}", "no text windowStart"},
        {"{\"certId\":{\"a\":{\"b\":1}}}", "JSON nested deeper than 2 levels"},
    };
    for (const auto& c : cases) {
        write("e/renewal.json", c.content);
        auto record = ReadRenewalRecord(path("e"));
        ASSERT_FALSE(record) << c.content;
        EXPECT_EQ(record.error().message, path("e") + "/renewal.json: " + c.error) << c.content;
    }
    // Every member right but the URL.
    ASSERT_TRUE(WriteRenewalRecord(path("e"), sample()));
    const std::string text = read("e/renewal.json");
    write("e/renewal.json", text.substr(0, text.find("\"https")) + "7}\n");
    auto record = ReadRenewalRecord(path("e"));
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().message, path("e") + "/renewal.json: no text explanationUrl");
}

// A record staged by a process that died before renaming it is cleared at the next save, like
// the entry's other temporary files.
TEST_F(RenewalRecordFile, AStrandedTemporaryRecordGoesAtTheNextSave) {
    FolderStore store(path("certs"));
    ASSERT_TRUE(store.Save("e", testing::vector_cert("custom-leaf")));
    write("certs/e/.renewal.json.tmp4242-1-0", "{");
    ASSERT_TRUE(WriteRenewalRecord(path("certs/e"), sample()));
    ASSERT_TRUE(store.Save("e", testing::vector_cert("custom-leaf")));
    EXPECT_FALSE(std::filesystem::exists(path("certs/e/.renewal.json.tmp4242-1-0")));
    EXPECT_EQ(ReadRenewalRecord(path("certs/e")).value(), sample());
}

}  // namespace
}  // namespace certnook::store
