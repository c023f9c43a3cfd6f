#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include <filesystem>

#include "store/cert_store.h"
#include "store/folder_store.h"
#include "store/issuance_record.h"
#include "store_fixture.h"
#include "support/platform_quirks.h"

namespace certnook::store {
namespace {

using testing::expected_info;
using testing::vector_cert;
using testing_support::os_error_text;

class StoreSave : public testing::ScratchDir {};

std::string captured_lines() {
    return ::testing::internal::GetCapturedStderr();
}

// Files other than the entry's own (left-over temporaries) in a directory.
std::vector<std::string> stray_files(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name != "fullchain.pem" && name != "privkey.pem" && name != "info.json" &&
            name != ".certnook.lock" && name != kIssuanceRecordFile)
            out.push_back(name);
    }
    return out;
}

TEST_F(StoreSave, WritesEveryVectorAsInfoJson) {
    FolderStore store(path("certs"));
    for (const auto& entry : std::filesystem::directory_iterator(CERTNOOK_TESTDATA_DIR "/x509")) {
        if (entry.path().extension() != ".pem") continue;
        std::string stem = entry.path().stem().string();
        SCOPED_TRACE(stem);
        IssuedCert cert = vector_cert(stem);
        ASSERT_TRUE(store.Save("entry", cert));
        EXPECT_EQ(read("certs/entry/info.json"), expected_info(cert, stem));
        EXPECT_EQ(read("certs/entry/fullchain.pem"), cert.chain_pem);
        EXPECT_EQ(read("certs/entry/privkey.pem"), cert.private_key_pem);
    }
}

TEST_F(StoreSave, CreatesAMissingEntryWithItsParentsAndModes) {
    FolderStore store(path("deep/certs"));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(store.Save("a.example", vector_cert("custom-leaf")));
    std::string first = captured_lines();
    EXPECT_NE(first.find(" [INFO] 创建目录 " + path("deep/certs/a.example") + "\n"),
              std::string::npos)
        << first;
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1);
#ifndef _WIN32  // Windows has ACLs; the owner-only key is checked with the platform's files
    EXPECT_EQ(mode("deep/certs/a.example"), 0755);
    EXPECT_EQ(mode("deep/certs/a.example/fullchain.pem"), 0755);
    EXPECT_EQ(mode("deep/certs/a.example/privkey.pem"), 0600);
    EXPECT_EQ(mode("deep/certs/a.example/info.json"), 0644);
#endif
    EXPECT_TRUE(stray_files(path("deep/certs/a.example")).empty());

    // An existing directory is used silently.
    ::testing::internal::CaptureStderr();
    auto again = store.Save("a.example", vector_cert("custom-plain"));
    EXPECT_EQ(captured_lines(), "");
    ASSERT_TRUE(again) << again.error().message;
}

TEST_F(StoreSave, ReplacedFilesKeepTheirModes) {
#ifdef _WIN32
    GTEST_SKIP() << "mode bits: POSIX only (a replaced secret file keeps its owner-only ACL)";
#endif
    FolderStore store(path("certs"));
    ASSERT_TRUE(store.Save("e", vector_cert("custom-leaf")));
    std::filesystem::permissions(path("certs/e/privkey.pem"), std::filesystem::perms(0640));
    std::filesystem::permissions(path("certs/e/info.json"), std::filesystem::perms(0600));
    std::filesystem::permissions(path("certs/e/fullchain.pem"), std::filesystem::perms(0644));
    IssuedCert next = vector_cert("custom-plain");
    ASSERT_TRUE(store.Save("e", next));
    EXPECT_EQ(read("certs/e/fullchain.pem"), next.chain_pem);
    EXPECT_EQ(mode("certs/e/privkey.pem"), 0640);
    EXPECT_EQ(mode("certs/e/info.json"), 0600);
    EXPECT_EQ(mode("certs/e/fullchain.pem"), 0644);
}

TEST_F(StoreSave, AnEmptyNameKeepsTheFilesInTheRoot) {
    FolderStore store(path("certs"));
    ASSERT_TRUE(store.Save("", vector_cert("custom-leaf")));
    EXPECT_EQ(mode("certs/info.json"), 0644);
    auto files = store.Read("");
    ASSERT_TRUE(files);
    EXPECT_EQ(files->info, read("certs/info.json"));
}

#ifndef _WIN32
// Limits the size of files this process may write, so that a temporary file cannot be
// written in full even by root.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limit{bytes, old_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
    }

  private:
    rlimit old_{};
    sighandler_t old_handler_;
};
#endif

TEST_F(StoreSave, AFailedSaveLeavesTheEntryAsItWas) {
    const IssuedCert before = vector_cert("custom-leaf");
    IssuedCert no_block = vector_cert("custom-plain");
    no_block.chain_pem = "no PEM here";
    IssuedCert not_a_cert = vector_cert("custom-plain");
    not_a_cert.chain_pem = "-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n";
    struct Case {
        const char* label;
        IssuedCert cert;
        unsigned long size_limit;  // 0: none
        std::string message_start;
    } cases[] = {
        {"no PEM block", no_block, 0, "Failed to decode PEM block"},
        {"not a certificate", not_a_cert, 0, "Failed to parse certificate: x509: "},
        // Chain and key fit, the description (several KiB) does not.
        {"info.json cannot be written", vector_cert("custom-plain"), 5000,
         "Failed to save certificate info: write "},
        {"nothing can be written", vector_cert("custom-plain"), 10,
         "Failed to save certificate: write "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FolderStore store(path("certs"));
        ASSERT_TRUE(store.Save("e", before));
        const std::string chain = read("certs/e/fullchain.pem"), key = read("certs/e/privkey.pem"),
                          info = read("certs/e/info.json");
        Status st;
        if (c.size_limit) {
#ifdef _WIN32
            continue;  // a file size limit (setrlimit, SIGXFSZ) is POSIX only
#else
            FileSizeLimit limit(c.size_limit);
            st = store.Save("e", c.cert);
#endif
        } else {
            st = store.Save("e", c.cert);
        }
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message.rfind(c.message_start, 0), 0u) << st.error().message;
        EXPECT_EQ(read("certs/e/fullchain.pem"), chain);
        EXPECT_EQ(read("certs/e/privkey.pem"), key);
        EXPECT_EQ(read("certs/e/info.json"), info);
        EXPECT_TRUE(stray_files(path("certs/e")).empty());
    }
}

TEST_F(StoreSave, ADirectoryInAFilesPlaceStopsTheSaveBeforeAnyReplacement) {
    FolderStore store(path("certs"));
    ASSERT_TRUE(store.Save("e", vector_cert("custom-leaf")));
    const std::string chain = read("certs/e/fullchain.pem"), key = read("certs/e/privkey.pem");
    std::filesystem::remove(path("certs/e/info.json"));
    std::filesystem::create_directories(path("certs/e/info.json"));
    auto st = store.Save("e", vector_cert("custom-plain"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message,
              "Failed to save certificate info: " + path("certs/e/info.json") + " is a directory");
    EXPECT_EQ(read("certs/e/fullchain.pem"), chain);
    EXPECT_EQ(read("certs/e/privkey.pem"), key);
}

TEST_F(StoreSave, RefusesNamesThatLeaveTheStore) {
    FolderStore store(path("certs"));
    auto st = store.Save("../outside", vector_cert("custom-leaf"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message.rfind("Failed to save certificate: entry name \"../outside\"", 0),
              0u)
        << st.error().message;
    EXPECT_FALSE(std::filesystem::exists(path("outside")));
}

TEST_F(StoreSave, ReportsADirectoryThatCannotBeCreated) {
    ASSERT_TRUE(platform::write_file(path("blocker"), "a file", 0644));
    FolderStore store(path("blocker/certs"));
    ::testing::internal::CaptureStderr();
    auto st = store.Save("e", vector_cert("custom-leaf"));
    std::string lines = captured_lines();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find(os_error_text("Not a directory", 3 /*ERROR_PATH_NOT_FOUND*/)),
              std::string::npos)
        << st.error().message;
    EXPECT_NE(lines.find(" [INFO] 创建目录 " + path("blocker/certs/e") + " 失败\n"),
              std::string::npos)
        << lines;
}

class StoreRead : public testing::ScratchDir {};

TEST_F(StoreRead, AnswersWithTheRouteMessages) {
    FolderStore store(path("certs"));
    ASSERT_TRUE(store.Save("full", vector_cert("custom-leaf")));
    ASSERT_TRUE(store.Save("no-info", vector_cert("custom-leaf")));
    std::filesystem::remove(path("certs/no-info/info.json"));
    ASSERT_TRUE(store.Save("no-key", vector_cert("custom-leaf")));
    std::filesystem::remove(path("certs/no-key/privkey.pem"));
    std::filesystem::create_directories(path("outside"));

    auto full = store.Read("full");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->fullchain, read("certs/full/fullchain.pem"));
    EXPECT_EQ(full->privkey, read("certs/full/privkey.pem"));
    EXPECT_EQ(full->info, read("certs/full/info.json"));

    const std::pair<std::string, std::string> failures[] = {
        {"missing", "Name does not exist."},
        {"..", "Name does not exist."},
        {"../outside", "Name does not exist."},
        {"full/..", "Name does not exist."},
        {"a\\b", "Name does not exist."},
        {"", "Failed to read crt file."},  // the root itself holds no files
        {"no-key", "Failed to read key file."},
        {"no-info", "Failed to read cert info file."},
    };
    for (const auto& [name, message] : failures) {
        auto files = store.Read(name);
        ASSERT_FALSE(files) << name;
        EXPECT_EQ(fault_text(files.error()), message) << name;
    }
}

}  // namespace
}  // namespace certnook::store
