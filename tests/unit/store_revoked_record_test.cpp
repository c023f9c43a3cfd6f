#include "store/revoked_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "store/cert_store.h"
#include "store/folder_store.h"
#include "store_fixture.h"
#include "x509/serial_number.h"

namespace certnook::store {
namespace {

using std::chrono::sys_seconds;
using namespace std::chrono_literals;

class RevokedRecordTest : public testing::ScratchDir {
  protected:
    std::string entry() const { return path("cert/www"); }
    bool recorded() const { return std::filesystem::exists(path("cert/www/revoked.json")); }
    RevokedRecord record_of(const IssuedCert& cert) const {
        return {x509::first_serial_hex(cert.chain_pem).value_or("?"), sys_seconds{1800000000s},
                "keyCompromise", 1, sys_seconds{1700000000s}};
    }
    void SetUp() override {
        ScratchDir::SetUp();
        store_ = std::make_unique<FolderStore>(path("cert"));
    }
    std::unique_ptr<CertStore> store_;
};

TEST_F(RevokedRecordTest, WrittenRecordReadsBack) {
    std::filesystem::create_directories(entry());
    const RevokedRecord record{"28e0d7818d611614", sys_seconds{1800000000s}, "superseded", 4,
                               sys_seconds{1700000000s}};
    ASSERT_TRUE(WriteRevokedRecord(entry(), record));
    auto back = ReadRevokedRecord(entry());
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, record);
    write("cert/www/revoked.json", "{\"serial\":1}");
    EXPECT_FALSE(ReadRevokedRecord(entry()));
}

// Kept by the save that replaces the revoked certificate, dropped by the one after it.
TEST_F(RevokedRecordTest, StaysThroughTheSaveThatReplacesTheRevokedCertificateOnly) {
    const IssuedCert revoked = testing::vector_cert("custom-leaf");
    ASSERT_TRUE(store_->Save("www", revoked));
    auto written = WriteRevokedRecord(entry(), record_of(revoked));
    ASSERT_TRUE(written) << written.error().message;
    ASSERT_TRUE(store_->Save("www", testing::vector_cert("custom-plain")));
    EXPECT_TRUE(recorded());
    ASSERT_TRUE(store_->Save("www", testing::vector_cert("custom-pss2")));
    EXPECT_FALSE(recorded());
}

TEST_F(RevokedRecordTest, AnUnreadableRecordGoesAtTheNextSave) {
    ASSERT_TRUE(store_->Save("www", testing::vector_cert("custom-leaf")));
    write("cert/www/revoked.json", "not json");
    ASSERT_TRUE(store_->Save("www", testing::vector_cert("custom-plain")));
    EXPECT_FALSE(recorded());
}

}  // namespace
}  // namespace certnook::store
