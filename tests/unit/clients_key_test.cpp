#include "clients/client_key.h"

#include <gtest/gtest.h>

#include "clients_test_support.h"
#include "crypto/encoding.h"

namespace certnook::clients {
namespace {

using testing_support::kRfcFingerprint;
using testing_support::kRfcPrivatePem;
using testing_support::kRfcPublicLine;
using testing_support::kRfcPublicPem;

const std::string kRsaPublicPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDB3QiJ9lr2gfu9X7k2xaBf2KzK\n"
    "ZLM7NYOQSfF4qHFWsGfVrb2jEpSls9HBrDyPGI5aMXunRrh2mbu+9UaoXFB5/nyD\n"
    "M9jF3rvYoJf6BKW4ONLZYf1IKnOipZP88uTryV8E4byELP72aD7JFE4MGvZHnaC8\n"
    "ZB7cxcoAdlCmddMNywIDAQAB\n"
    "-----END PUBLIC KEY-----\n";
const std::string kEcPublicPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEsA+/C2YRn3o2YK4aN2Jd2jkvj9aJ\n"
    "efBE0XLmAK3vCJS7j5BeRtEUKK4Uh4J45CQ7WF4Bqm7MHmH6tw2pAMYZYQ==\n"
    "-----END PUBLIC KEY-----\n";
const std::string kRfcPkcs8Base64 =
    "MC4CAQAwBQYDK2VwBCIEIJ+DYvh6SEqVTm50DFtMDoQikTmiCqirVv9mWG9qfSnF";

std::string rfc_raw() {
    return *crypto::base64_decode("JrQLj5P/89iXES9+vFgrIy29clF9CC/oPPsw3c5D0bs=");
}

TEST(ClientKey, ParsesBothPublicFormsToTheSameRawKey) {
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"one line", kRfcPublicLine},
        {"one line with surrounding space", "  " + kRfcPublicLine + "\r\n"},
        {"SPKI PEM", kRfcPublicPem},
        {"SPKI PEM without final newline", kRfcPublicPem.substr(0, kRfcPublicPem.size() - 1)},
        {"SPKI PEM with CRLF line ends",
         "-----BEGIN PUBLIC KEY-----\r\nMCowBQYDK2VwAyEAJrQLj5P/89iXES9+vFgrIy29clF9CC/oPPsw3c5D0bs="
         "\r\n-----END PUBLIC KEY-----\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto raw = parse_public_key(c.text);
        ASSERT_TRUE(raw) << raw.error().message;
        EXPECT_EQ(*raw, rfc_raw());
    }
    EXPECT_EQ(format_public_key(rfc_raw()), kRfcPublicLine);
    EXPECT_EQ(key_fingerprint(rfc_raw()), kRfcFingerprint);
}

TEST(ClientKey, RefusesWhatIsNotAnEd25519PublicKeyAndNeverEchoesIt) {
    const std::string private_message = "private key";
    struct Case {
        const char* what;
        std::string text;
        std::string says;
    } cases[] = {
        {"PKCS#8 private PEM", kRfcPrivatePem, private_message},
        {"encrypted private PEM",
         "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIGbMFcGCSqGSIb3DQEFDTBK\n"
         "-----END ENCRYPTED PRIVATE KEY-----\n",
         private_message},
        {"OpenSSH private key",
         "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n"
         "-----END OPENSSH PRIVATE KEY-----",
         private_message},
        {"PKCS#8 DER in base64 with the prefix", "ed25519:" + kRfcPkcs8Base64, private_message},
        {"PKCS#8 DER in base64, bare", kRfcPkcs8Base64, private_message},
        {"64-byte seed and public key",
         "ed25519:" + crypto::base64_encode(std::string(64, '\x11')), private_message},
        {"RSA public PEM", kRsaPublicPem, "RSA"},
        {"EC public PEM", kEcPublicPem, "EC"},
        {"a certificate",
         "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", "PUBLIC KEY"},
        {"31 bytes", "ed25519:" + crypto::base64_encode(std::string(31, '\x11')), "32 bytes"},
        {"33 bytes", "ed25519:" + crypto::base64_encode(std::string(33, '\x11')), "32 bytes"},
        {"unpadded base64", "ed25519:JrQLj5P/89iXES9+vFgrIy29clF9CC/oPPsw3c5D0bs", "base64"},
        {"non-canonical final bits", "ed25519:JrQLj5P/89iXES9+vFgrIy29clF9CC/oPPsw3c5D0bt=",
         "base64"},
        {"url alphabet", "ed25519:JrQLj5P_89iXES9-vFgrIy29clF9CC_oPPsw3c5D0bs=", "base64"},
        {"raw key without the prefix", "JrQLj5P/89iXES9+vFgrIy29clF9CC/oPPsw3c5D0bs=",
         "ed25519:"},
        {"other prefix", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJrQLj5P", "ed25519:"},
        {"junk", "sekrit-junk", "ed25519:"},
        {"empty", "  \n", "empty"},
        {"PEM with trailing text", kRfcPublicPem + "sekrit-junk\n", "END"},
        {"PEM body damaged",
         "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA!!!!\n-----END PUBLIC KEY-----\n",
         "public key"},
        {"oversized", "ed25519:" + std::string(10000, 'A'), "too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto raw = parse_public_key(c.text);
        ASSERT_FALSE(raw);
        EXPECT_NE(raw.error().message.find(c.says), std::string::npos) << raw.error().message;
        EXPECT_EQ(raw.error().message.find("sekrit"), std::string::npos);
        EXPECT_EQ(raw.error().message.find(kRfcPkcs8Base64.substr(0, 20)), std::string::npos);
    }
    // The refusal of a private key says what to give instead.
    auto refused = parse_public_key(kRfcPrivatePem);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("certnook-fetch keygen"), std::string::npos);
    EXPECT_NE(refused.error().message.find("openssl pkey -pubout"), std::string::npos);
}

TEST(ClientKey, SignsAndVerifiesWithAGeneratedKeyAndItsPemRoundTrip) {
    auto key = SigningKey::Generate();
    ASSERT_TRUE(key) << key.error().message;
    auto sig = key->sign("message");
    ASSERT_TRUE(sig);
    ASSERT_EQ(sig->size(), kSignatureBytes);
    EXPECT_TRUE(ed25519_verify(key->public_raw(), "message", *sig));
    EXPECT_FALSE(ed25519_verify(key->public_raw(), "messagE", *sig));
    std::string flipped = *sig;
    flipped[10] = static_cast<char>(flipped[10] ^ 1);
    EXPECT_FALSE(ed25519_verify(key->public_raw(), "message", flipped));
    EXPECT_FALSE(ed25519_verify(rfc_raw(), "message", *sig));
    // Wrong lengths are a plain no.
    EXPECT_FALSE(ed25519_verify(key->public_raw(), "message", sig->substr(0, 63)));
    EXPECT_FALSE(ed25519_verify(key->public_raw(), "message", *sig + "x"));
    EXPECT_FALSE(ed25519_verify(key->public_raw().substr(1), "message", *sig));
    EXPECT_FALSE(ed25519_verify("", "", ""));

    auto pem = key->private_pem();
    ASSERT_TRUE(pem);
    EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----\n"));
    auto again = SigningKey::FromPem(*pem);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->public_raw(), key->public_raw());
    EXPECT_EQ(*again->sign("message"), *sig);  // Ed25519 is deterministic
    // The public half, in either form, is one the service takes.
    EXPECT_EQ(*parse_public_key(format_public_key(key->public_raw())), key->public_raw());
}

TEST(ClientKey, SigningKeyTakesOnlyUnencryptedPkcs8Ed25519) {
    struct Case {
        const char* what;
        std::string pem;
        const char* says;
    } cases[] = {
        {"public PEM", kRfcPublicPem, "public key"},
        {"public line", kRfcPublicLine, "public key"},
        {"encrypted",
         "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIGbMFcGCSqGSIb3DQEFDTBK\n"
         "-----END ENCRYPTED PRIVATE KEY-----\n",
         "encrypted"},
        {"damaged", "-----BEGIN PRIVATE KEY-----\nMC4CAQAw\n-----END PRIVATE KEY-----\n",
         "does not decode"},
        {"EC private key",
         "-----BEGIN PRIVATE KEY-----\n"
         "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgubnvwpwCw7dUIt6H\n"
         "4Bj1XryXsGGl8ReHEGHeHdNem7qhRANCAASM1lUiGXR86P8WPwczvXctaWJbFv2B\n"
         "twmv7Hcxa5z+cHLuQiNkcYCrtKh+/S2oGspOZe4wjV5u5qkeIu1+G2HC\n"
         "-----END PRIVATE KEY-----\n",
         "EC"},
        {"junk", "junk", "PKCS#8"},
        {"oversized", std::string(10000, 'A'), "too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto key = SigningKey::FromPem(c.pem);
        ASSERT_FALSE(key);
        EXPECT_NE(key.error().message.find(c.says), std::string::npos) << key.error().message;
    }
    auto rfc = SigningKey::FromPem(kRfcPrivatePem);
    ASSERT_TRUE(rfc) << rfc.error().message;
    EXPECT_EQ(rfc->public_raw(), rfc_raw());
}

}  // namespace
}  // namespace certnook::clients
