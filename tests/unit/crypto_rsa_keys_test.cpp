/*
 * Checks the base64 coding and the RSA key helpers that exchange keys as base64 text. In the main
 * test the public half of a generated pair is read by OpenSSL directly and the private half by
 * parse_rsa_private_base64, and then the two are compared.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "crypto/encoding.h"
#include "crypto/rsa_keys.h"

namespace certnook::crypto {
namespace {

TEST(Base64, StandardAlphabetWithPaddingRoundTrips) {
    struct Case {
        std::string bytes, text;
    };
    for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                          Case{"\xfb\xff", "+/8="}}) {
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        EXPECT_EQ(base64_decode(c.text), c.bytes);
    }
    // The URL form swaps + and / for - and _ and drops the padding.
    EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
    // In order: padding too short, a lone character that cannot fill a byte, data after padding, a
    // foreign character, and the URL alphabet.
    for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9v!", "-_8="})
        EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

// OpenSSL allocates the number because bn starts as null; the caller must release it with BN_free.
BIGNUM* get_bn(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    return bn;
}

TEST(GenRSA, PairIsPkcs1Base64WithExponent65537) {
    auto keys = GenRSA();
    ASSERT_TRUE(keys.has_value());
    // The DER takes 270 bytes: a 4-byte header, 261 for the modulus and 5 for the exponent. Base64
    // makes that 270 / 3 * 4 = 360.
    EXPECT_EQ(keys->public_key.size(), 360u);

    auto pub_der = base64_decode(keys->public_key);
    ASSERT_TRUE(pub_der);
    // d2i_PublicKey moves this pointer past what it reads.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pub_der->data());
    // An RSAPublicKey is a bare SEQUENCE of two INTEGERs, no algorithm identifier.
    EVP_PKEY* pub_raw =
        d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(pub_der->size()));
    ASSERT_NE(pub_raw, nullptr);
    PkeyPtr pub(pub_raw);

    auto pri = parse_rsa_private_base64(keys->private_key);
    ASSERT_TRUE(pri.has_value()) << pri.error().message;
    EXPECT_EQ(EVP_PKEY_get_bits(pri->get()), 2048);

    BIGNUM* e = get_bn(pub.get(), OSSL_PKEY_PARAM_RSA_E);
    BIGNUM* n_pub = get_bn(pub.get(), OSSL_PKEY_PARAM_RSA_N);
    BIGNUM* n_pri = get_bn(pri->get(), OSSL_PKEY_PARAM_RSA_N);
    EXPECT_EQ(BN_get_word(e), 65537u);
    // An equal modulus shows that both halves belong to one pair.
    EXPECT_EQ(BN_cmp(n_pub, n_pri), 0);
    BN_free(e);
    BN_free(n_pub);
    BN_free(n_pri);

    auto other = GenRSA();
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(other->private_key, keys->private_key);
}

// The first text fails as base64; the second decodes, but its bytes are no key.
TEST(RsaKeys, RejectsTextThatIsNotAKey) {
    EXPECT_FALSE(parse_rsa_private_base64("not base64!").has_value());
    EXPECT_FALSE(parse_rsa_private_base64(base64_encode("junk")).has_value());
}

}  // namespace
}  // namespace certnook::crypto
