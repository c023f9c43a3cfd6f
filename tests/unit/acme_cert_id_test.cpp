#include <gtest/gtest.h>

#include "acme/cert_id.h"
#include "acme_test_certs.h"

namespace certnook::acme {
namespace {

using testing::kRfcCertId;
using testing::leaf_pem;

TEST(AcmeCertId, KeyIdentifierDotSerialContentOctets) {
    struct Case {
        const char* serial_hex;
        const char* want;
    } cases[] = {
        // RFC 9773 Appendix A: the top bit of 0x87 keeps the DER's leading 0x00.
        {"87654321", kRfcCertId},
        {"0123", "aYhba4dGQEHhs3uEe6CuLN4ByNQ.ASM"},
        {"FF", "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AP8"},
        {"7F", "aYhba4dGQEHhs3uEe6CuLN4ByNQ.fw"},
        {"80000000000000000000000000000000000001",
         "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIAAAAAAAAAAAAAAAAAAAAAAAAE"},
    };
    for (const auto& c : cases) {
        auto id = ari_cert_id(leaf_pem(c.serial_hex));
        ASSERT_TRUE(id.has_value()) << c.serial_hex << ": " << id.error().message;
        EXPECT_EQ(*id, c.want) << c.serial_hex;
    }
}

TEST(AcmeCertId, NamesTheFirstCertificateOfAChain) {
    const std::string leaf = leaf_pem("87654321");
    const std::string issuer = leaf_pem("0123", "DER:30:06:80:04:01:02:03:04");
    auto id = ari_cert_id("text before the blocks\n" + leaf + issuer);
    ASSERT_TRUE(id.has_value()) << id.error().message;
    EXPECT_EQ(*id, kRfcCertId);
}

TEST(AcmeCertId, NoKeyIdentifierIsAnError) {
    struct Case {
        const char* what;
        std::string pem;
        const char* text;
    } cases[] = {
        {"no extension", leaf_pem("01", ""), "Authority Key Identifier"},
        // AKI of issuer serial alone: SEQUENCE { [2] 01 }.
        {"no keyIdentifier", leaf_pem("01", "DER:30:03:82:01:01"), "Authority Key Identifier"},
        {"no certificate", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
         "no readable certificate"},
        {"not PEM", "", "no readable certificate"},
    };
    for (const auto& c : cases) {
        auto id = ari_cert_id(c.pem);
        ASSERT_FALSE(id.has_value()) << c.what;
        EXPECT_NE(id.error().message.find(c.text), std::string::npos)
            << c.what << ": " << id.error().message;
    }
}

}  // namespace
}  // namespace certnook::acme
