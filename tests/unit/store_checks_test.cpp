// The renewal loop's checks: ExistFile, ValidExist and ParseCertInfo.
#include <gtest/gtest.h>

#include <filesystem>

#include "log/capture.h"
#include "store/cert_info.h"
#include "store/cert_store.h"
#include "store/folder_store.h"
#include "store/entry_checks.h"
#include "fuzz_finding.h"
#include "store_fixture.h"
#include "x509/cert_time.h"

namespace certnook::store {
namespace {

using testing::vector_cert;

class StoreChecks : public testing::ScratchDir {
  protected:
    config::Domain domain_{"a.example", "ops@example.test", std::nullopt};

    // Log lines written while `fn` runs, without their time prefix.
    template <class Fn>
    std::vector<std::string> lines_of(Fn fn) {
        log::LogCapture lines;
        fn();
        return lines.messages();
    }
};

TEST_F(StoreChecks, ValidExistNamesTheFirstMissingItem) {
    const std::string dir = path("certs/a.example");
    struct Case {
        std::vector<std::string> present;  // "" is the directory itself
        bool valid;
        std::string line;
    } cases[] = {
        {{},
         false,
         "Applying for a certificate, Domain: a.example certificate directory does not exist!"},
        {{""},
         false,
         "Applying for a certificate, Domain: a.example fullchain.pem does not exist!"},
        {{"", "fullchain.pem", "info.json"},
         false,
         "Applying for a certificate, Domain: a.example privkey.pem does not exist!"},
        {{"", "fullchain.pem", "privkey.pem"},
         false,
         "Applying for a certificate, Domain: a.example info.json does not exist!"},
        {{"", "fullchain.pem", "privkey.pem", "info.json"}, true, ""},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(path("certs"));
        for (const auto& item : c.present) {
            if (item.empty())
                std::filesystem::create_directories(dir);
            else
                ASSERT_TRUE(platform::write_file(dir + "/" + item, "x", 0644));
        }
        bool valid = false;
        auto lines = lines_of([&] { valid = ValidExist(dir, domain_); });
        EXPECT_EQ(valid, c.valid) << c.line;
        if (c.valid)
            EXPECT_TRUE(lines.empty());
        else
            EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
}

TEST_F(StoreChecks, ADirectoryCountsAsAPresentFile) {
    std::filesystem::create_directories(path("e/info.json"));
    EXPECT_TRUE(ExistFile(path("e"), "info.json"));
    EXPECT_FALSE(ExistFile(path("e"), "privkey.pem"));
    EXPECT_FALSE(ExistFile(path("missing"), "info.json"));
}

TEST_F(StoreChecks, ParseCertInfoReadsBackWhatTheStoreWrote) {
    FolderStore store(path("certs"));
    ASSERT_TRUE(store.Save("a.example", vector_cert("custom-leaf")));
    CertInfo info;
    auto lines =
        lines_of([&] { info = ParseCertInfo(path("certs/a.example/info.json"), domain_); });
    EXPECT_TRUE(lines.empty());
    using namespace std::chrono;
    // custom-leaf: Not Before 2026-12-15T03:31:20Z, Not After 2027-03-15T03:31:20Z
    EXPECT_EQ(info.Info.NotAfter,
              sys_days{year{2027} / March / 15} + hours{3} + minutes{31} + seconds{20});
    EXPECT_EQ(info.Info.NotBefore,
              sys_days{year{2026} / December / 15} + hours{3} + minutes{31} + seconds{20});
    EXPECT_EQ(info.Cert.domain, "example.test");
    EXPECT_EQ(info.Cert.certUrl, "https://acme.test/cert/abc?x=<1>&y=2");
}

// An offset moving notAfter out of years 0000-9999 is clamped when the certificate is
// described: stored, its end reads back on the right side of now, without a parse failure.
TEST_F(StoreChecks, ANotAfterBeyondTheWritableYearsReadsBackClamped) {
    struct Case {
        const char* finding;  // notAfter 99991231235959-0100 and 00000101000000+0100
        std::chrono::sys_seconds not_after;
    } cases[] = {{"cert-notafter-offset-past-9999.der", x509::kLastWritable},
                 {"cert-notafter-offset-before-0000.der", x509::kFirstWritable}};
    FolderStore store(path("certs"));
    for (const auto& c : cases) {
        IssuedCert cert = vector_cert("custom-leaf");
        cert.chain_pem = testing::der_to_pem(testing_support::fuzz_finding(c.finding));
        ASSERT_TRUE(store.Save("a.example", cert)) << c.finding;
        std::chrono::sys_seconds read{};
        auto lines = lines_of([&] { read = store.Validity(domain_).NotAfter; });
        EXPECT_TRUE(lines.empty()) << c.finding << ": " << (lines.empty() ? "" : lines[0]);
        EXPECT_EQ(read, c.not_after) << c.finding;
    }
}

TEST_F(StoreChecks, ParseCertInfoLogsAndReturnsTheZeroRecord) {
    const std::string read_line = "Failed to read cert info file, Domain: a.example";
    const std::string parse_line = "Failed to parse cert info file, Domain: a.example";
    std::filesystem::create_directories(path("dir/info.json"));
    struct Case {
        const char* label;
        std::optional<std::string> content;  // nullopt: no file
        std::vector<std::string> lines;
    } cases[] = {
        {"missing file", std::nullopt, {read_line, parse_line}},
        {"empty", "", {parse_line}},
        {"not JSON", "{\"Info\":", {parse_line}},
        {"NotAfter not a time", "{\"Info\":{\"NotAfter\":\"soon\"}}", {parse_line}},
        {"NotAfter a number", "{\"Info\":{\"NotAfter\":5}}", {parse_line}},
        {"not an object", "[1,2]", {parse_line}},
        {"no Info", "{\"Cert\":{\"domain\":\"x\"}}", {}},
        {"NotBefore alone", "{\"Info\":{\"NotBefore\":\"2026-01-01T00:00:00Z\"}}", {}},
    };
    for (const auto& c : cases) {
        std::string file = path("info-case.json");
        std::filesystem::remove(file);
        if (c.content) {
            ASSERT_TRUE(platform::write_file(file, *c.content, 0644));
        }
        CertInfo info;
        auto lines = lines_of([&] { info = ParseCertInfo(file, domain_); });
        EXPECT_EQ(lines, c.lines) << c.label;
        EXPECT_EQ(info.Info.NotAfter, x509::kZeroTime) << c.label;
    }
    // A notBefore that is not a time only makes the lifetime unknown; the end still reads.
    ASSERT_TRUE(platform::write_file(path("bad-start.json"),
                                     "{\"Info\":{\"NotBefore\":5,\"NotAfter\":\"2027-03-15T00:00:00Z\"}}",
                                     0644));
    CertInfo bad_start;
    EXPECT_TRUE(lines_of([&] { bad_start = ParseCertInfo(path("bad-start.json"), domain_); })
                    .empty());
    EXPECT_EQ(bad_start.Info.NotBefore, x509::kZeroTime);
    EXPECT_EQ(bad_start.Info.NotAfter,
              std::chrono::sys_days{std::chrono::year{2027} / std::chrono::March / 15});
    CertInfo info;
    auto lines = lines_of([&] { info = ParseCertInfo(path("dir/info.json"), domain_); });
    EXPECT_EQ(lines, (std::vector<std::string>{read_line, parse_line}));
}

TEST_F(StoreChecks, ParseCertInfoAcceptsBigNumbersAndOtherKeyCases) {
    CertInfo info;
    const std::string text =
        "{\"Info\":{\"SerialNumber\":-123456789012345678901234567890,\"Raw\":"
        "\"x\\\"1234567890123456789012\","
        "\"PublicKey\":{\"N\":" +
        std::string(617, '7') + ",\"E\":65537},\"notafter\":\"2030-01-02T03:04:05Z\"}}";
    ASSERT_TRUE(decode_cert_info(text, info));
    using namespace std::chrono;
    EXPECT_EQ(info.Info.NotAfter,
              sys_days{year{2030} / January / 2} + hours{3} + minutes{4} + seconds{5});
    // Only integers are set aside: a malformed number is still malformed.
    EXPECT_FALSE(decode_cert_info("{\"Info\":{\"N\":0123456789012345678901234}}", info));
}

}  // namespace
}  // namespace certnook::store
