/*
 * Exercises hex prefix decoding and the unwrapping of AES keys sent under RSA, including what
 * comes back when the ciphertext is bad. Good tokens come from wrap, while wrap_raw encrypts a
 * complete block chosen by the test, so broken padding can be built byte by byte. The fixture's
 * tests share one private key, parsed once. Together they pin one contract: a ciphertext of
 * impossible length is an error, and anything else yields a key, real or synthetic, so the result
 * itself doesn't say that the padding was wrong.
 */
#include "crypto/token_unwrap.h"

#include <gtest/gtest.h>

#include <set>

#include "crypto/encoding.h"
#include "crypto_test_support.h"

namespace certnook::crypto {
namespace {

using testing_support::pkcs1_block;
using testing_support::test_key;
using testing_support::wrap;
using testing_support::wrap_raw;

struct HexCase {
    std::string text;
    std::string bytes;
};

TEST(HexDecodePrefix, StopsAtFirstBadPairAndDropsUnpairedDigit) {
    // Bad input is no error here, only a shorter result. "0x12" gives nothing because the pair
    // "0x" already fails, so no hex prefix is skipped. The "00ff" row passes its length, since the
    // leading NUL would otherwise end the literal.
    const HexCase cases[] = {
        {"", ""},
        {"00ff", std::string("\x00\xff", 2)},
        {"ABcd", "\xab\xcd"},
        {"abc", "\xab"},       // last unpaired digit dropped
        {"ab zz cd", "\xab"},  // stops at " z"
        {"abcg12", "\xab"},    // "cg" holds a non-digit
        {"zz00", ""},
        {"0x12", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(hex_decode_prefix(c.text), c.bytes) << c.text;
}

class Unwrap : public ::testing::Test {
  protected:
    // Built on the first call and kept for the whole process, so no test may move from it or
    // change it.
    static RsaUnwrapKey& key() {
        static RsaUnwrapKey k = *RsaUnwrapKey::FromBase64(test_key().private_text);
        return k;
    }
};

TEST_F(Unwrap, GivesBackEveryAesKeySize) {
    for (size_t n : {16u, 24u, 32u}) {
        std::string aes(n, '\0');
        // For 32 bytes the values run from 1 to 218 with no repeat and no zero, so a shifted, cut
        // or reordered key can't compare equal.
        for (size_t i = 0; i < n; ++i) aes[i] = static_cast<char>(i * 7 + 1);
        auto out = key().Unwrap(wrap(aes));
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(*out, aes) << n;
    }
}

TEST_F(Unwrap, ShortCiphertextIsLeftPaddedWithZeros) {
    // Find a ciphertext with a leading zero byte and send it without that byte.
    for (int i = 0; i < 2000; ++i) {
        std::string aes(16, static_cast<char>(i));
        // The index fills two bytes to keep all 2000 keys distinct: i = 300 gives bytes of 44 with
        // a 1 at position 1.
        aes[1] = static_cast<char>(i >> 8);
        std::string c = wrap(aes);
        if (c[0] != '\0') continue;
        // Dropping a leading zero leaves the same number, so only padding on the left restores the
        // ciphertext that was encrypted.
        auto out = key().Unwrap(c.substr(1));
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, aes);
        return;
    }
    GTEST_SKIP() << "no ciphertext with a leading zero byte found";
}

TEST_F(Unwrap, RefusesOnlyLengthsOutsideTheModulus) {
    EXPECT_FALSE(key().Unwrap(""));
    EXPECT_FALSE(key().Unwrap(std::string(key().size() + 1, '\x01')));
    // The number 1 decrypts to 1 under RSA, so the block has no valid padding and the answer is a
    // synthetic key.
    EXPECT_TRUE(key().Unwrap(std::string(1, '\x01')));
}

// Every way a token can be wrong yields a 32-byte key that depends only on the ciphertext.
TEST_F(Unwrap, ImplicitRejectionGivesStableSyntheticKeys) {
    const size_t k = key().size();
    auto other = generate_rsa_key(2048);
    struct Case {
        const char* what;
        std::string ciphertext;
    };
    // Raw blocks must fill the modulus exactly, hence sizes such as 2 + 7 + 1 + (k - 10) = k.
    // Seven padding bytes are one fewer than PKCS#1 v1.5 requires.
    const Case cases[] = {
        {"15-byte key", wrap(std::string(15, 'k'))},
        {"33-byte key", wrap(std::string(33, 'k'))},
        {"empty key", wrap_raw(pkcs1_block(k, ""))},
        {"first byte not zero", wrap_raw(pkcs1_block(k, std::string(16, 'k'), 1, 2))},
        {"block type 1", wrap_raw(pkcs1_block(k, std::string(16, 'k'), 0, 1))},
        {"no separator", wrap_raw(std::string(1, '\0') + '\x02' + std::string(k - 2, '\x11'))},
        {"padding of 7 bytes", wrap_raw(std::string("\x00\x02", 2) + std::string(7, '\x11') + '\0' +
                                        std::string(k - 10, 'k'))},
        {"other public key", wrap(std::string(16, 'k'), other->get())},
        {"value above modulus", std::string(k, '\xff')},
        {"all zero", std::string(k, '\0')},
    };
    auto real_length = [](size_t n) { return n == 16 || n == 24 || n == 32; };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.ciphertext.empty()) << c.what;
        auto first = key().Unwrap(c.ciphertext);
        auto again = key().Unwrap(c.ciphertext);
        ASSERT_TRUE(first) << c.what;
        EXPECT_TRUE(real_length(first->size())) << c.what << ": " << first->size();
        EXPECT_EQ(*first, *again) << c.what;
        // Several rows carry this very payload behind a defect, so equality would mean that a
        // malformed block had been accepted.
        EXPECT_NE(*first, std::string(16, 'k')) << c.what;
        std::string flipped = c.ciphertext;
        flipped[k / 2] ^= 1;
        // One changed bit must give another key, which ties the synthetic key to the ciphertext
        // and rules out a fixed fallback.
        EXPECT_NE(*key().Unwrap(flipped), *first) << c.what;
    }
}

TEST_F(Unwrap, FirstZeroAfterPaddingEndsIt) {
    // The first zero after eight padding bytes is the separator: everything after it is the
    // message, so a block whose last 32 bytes look like a key still carries a long message.
    const size_t k = key().size();
    std::string block = std::string("\x00\x02", 2) + std::string(8, '\x11') + '\0';
    // The header takes 11 bytes, so with a 256-byte modulus the message is 245 bytes long, which
    // is no AES key size.
    block += std::string(k - block.size() - 32, '\x22');
    const std::string key32(32, 'Q');
    auto out = key().Unwrap(wrap_raw(block + key32));
    ASSERT_TRUE(out);
    EXPECT_NE(*out, key32);
}

TEST_F(Unwrap, SyntheticKeysTakeEveryRealLength) {
    // A rejected token always got a 32-byte key: AES-256 rounds then set it apart from a real
    // 16-byte key by its answer time.
    std::set<size_t> lengths;
    // If the three lengths are about equally likely, 40 samples miss one of them less than once in
    // a million runs.
    for (int i = 0; i < 40; ++i) {
        auto out = key().Unwrap(wrap(std::string(15, static_cast<char>('a' + i))));
        ASSERT_TRUE(out);
        lengths.insert(out->size());
    }
    EXPECT_EQ(lengths, (std::set<size_t>{16, 24, 32}));
}

TEST_F(Unwrap, SyntheticKeysDifferBetweenPrivateKeys) {
    auto other_key = generate_rsa_key(2048);
    auto other = RsaUnwrapKey::FromKey(std::move(*other_key));
    ASSERT_TRUE(other);
    std::string c(key().size(), '\0');
    // The zeros before this byte keep the number below both moduli, so neither key meets it as out
    // of range.
    c[5] = 1;
    EXPECT_NE(*key().Unwrap(c), *other->Unwrap(c));
}

TEST(UnwrapKey, RefusesUnusableKeyTexts) {
    EXPECT_FALSE(RsaUnwrapKey::FromBase64(""));
    EXPECT_FALSE(RsaUnwrapKey::FromBase64("not base64!"));
    EXPECT_FALSE(RsaUnwrapKey::FromBase64(base64_encode("random bytes, not DER")));
}

TEST(UnwrapKey, SkipsLineBreaksInKeyText) {
    std::string text = test_key().private_text;
    std::string wrapped;
    // substr clamps at the end, so a shorter last line also gets its line break.
    for (size_t i = 0; i < text.size(); i += 64) wrapped += text.substr(i, 64) + "\r\n";
    auto key = RsaUnwrapKey::FromBase64(wrapped);
    ASSERT_TRUE(key);
    EXPECT_EQ(*key->Unwrap(wrap(std::string(24, 'a'))), std::string(24, 'a'));
    EXPECT_EQ(*DecryptRSABase64(wrapped, wrap(std::string(16, 'b'))), std::string(16, 'b'));
}

}  // namespace
}  // namespace certnook::crypto
