#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "acme/jws.h"
#include "base/strings.h"

namespace certnook::acme {
namespace {

// A fixed P-256 key; the expected JWK, thumbprint and record value below were computed
// independently with Python's cryptography and hashlib.
constexpr const char* kRfc7515Key =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgjpsQnnGQmL+YBIff\n"
    "H1136cLTEuiV5ON3sHgBEkKAQuyhRANCAAR7wNX5by2OfS67z8fsS4ykCxFGFH8Z\n"
    "f9VlG8lPQRAadMx69fMqHc03umNscVB5QWCEjgV20+k2iqRkKeRmTMDA\n"
    "-----END PRIVATE KEY-----\n";

AccountKey rfc_key() {
    crypto::BioPtr bio(BIO_new_mem_buf(kRfc7515Key, -1));
    crypto::PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    auto account = AccountKey::FromKey(std::move(key));
    EXPECT_TRUE(account.has_value());
    return std::move(*account);
}

std::string b64url_decode(std::string text) {
    for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (text.size() % 4) text += '=';
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    out.resize(static_cast<size_t>(n) - std::count(text.begin(), text.end(), '='));
    return out;
}

// Checks a raw R || S signature with OpenSSL's verifier.
bool verifies(const AccountKey& key, const std::string& data, const std::string& raw) {
    if (raw.size() != 64) return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int der_len = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    crypto::MdCtxPtr ctx(EVP_MD_CTX_new());
    bool ok =
        EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key.get(),
                                nullptr) == 1 &&
        EVP_DigestVerify(ctx.get(), der, static_cast<size_t>(der_len),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    OPENSSL_free(der);
    return ok;
}

TEST(AcmeJws, JwkThumbprintAndRecordValue) {
    AccountKey key = rfc_key();
    EXPECT_EQ(key.jwk(),
              R"({"crv":"P-256","kty":"EC","x":"e8DV-W8tjn0uu8_H7EuMpAsRRhR_GX_VZRvJT0EQGnQ",)"
              R"("y":"zHr18yodzTe6Y2xxUHlBYISOBXbT6TaKpGQp5GZMwMA"})");
    EXPECT_EQ(key.thumbprint(), "9a2a6PT9dA7MCYmgYk5aiSvYXVYQFFngM6_QTsxoeEA");
    EXPECT_EQ(dns01_value("token123", key.thumbprint()),
              "wherePlmxn5E1OCOzH4YmeZtO23HVIM1XQGNkgRQoxk");
}

TEST(AcmeJws, RejectsKeysOtherThanP256) {
    crypto::PkeyPtr p384(EVP_EC_gen("P-384"));
    EXPECT_FALSE(AccountKey::FromKey(std::move(p384)).has_value());
    EXPECT_FALSE(AccountKey::FromKey(nullptr).has_value());
}

TEST(AcmeJws, FreshKeysDiffer) {
    auto a = AccountKey::Generate();
    auto b = AccountKey::Generate();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->thumbprint(), b->thumbprint());
}

TEST(AcmeJws, SignedRequestsCarryJwkOrKid) {
    AccountKey key = rfc_key();
    struct Case {
        std::string kid, payload;
    } cases[] = {
        {"", R"({"termsOfServiceAgreed":true})"},  // new account: JWK
        {"https://ca.test/acct/1", R"({"a":1})"},  // later requests: KID
        {"https://ca.test/acct/1", ""},            // POST-as-GET: empty payload
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kid + " " + c.payload);
        auto body = sign_request(key, c.kid, "nonce-1", "https://ca.test/new&x", c.payload);
        ASSERT_TRUE(body.has_value());
        auto jws = nlohmann::json::parse(*body);
        auto header = nlohmann::json::parse(b64url_decode(jws["protected"]));
        EXPECT_EQ(header["alg"], "ES256");
        EXPECT_EQ(header["nonce"], "nonce-1");
        EXPECT_EQ(header["url"], "https://ca.test/new&x");
        if (c.kid.empty()) {
            EXPECT_FALSE(header.contains("kid"));
            EXPECT_EQ(header["jwk"].dump(), key.jwk());
        } else {
            EXPECT_FALSE(header.contains("jwk"));
            EXPECT_EQ(header["kid"], c.kid);
        }
        EXPECT_EQ(b64url_decode(jws["payload"]), c.payload);
        std::string signing_input =
            jws["protected"].get<std::string>() + "." + jws["payload"].get<std::string>();
        EXPECT_TRUE(verifies(key, signing_input, b64url_decode(jws["signature"])));
    }
}

}  // namespace
}  // namespace certnook::acme
