/*
 * Checks AES in CFB mode in two ways: published vectors fix the cipher itself, while round trips,
 * sizes and error messages fix the framing, where a sealed text is the 16-byte IV followed by as
 * many bytes as the plaintext has. Encryption picks a new IV on each call, so the vectors go
 * through DecryptAES. AppendEncryptedBase64 seals straight into base64 text and is checked by
 * decoding and decrypting what it appended.
 */
#include "crypto/aes_cfb.h"

#include <gtest/gtest.h>

#include <cstring>

#include "crypto/encoding.h"

namespace certnook::crypto {
namespace {

// Turns two digits at a time into one byte, so "6bc1" gives 0x6b and 0xc1. An odd digit at the end
// is dropped.
std::string unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// NIST SP 800-38A, F.3.13 / F.3.15 / F.3.17 (CFB128 encryption), two blocks plus a short tail
// taken from the third block's keystream prefix.
struct Vector {
    // Both fields are hex. The key's length selects the AES variant: 32, 48 or 64 digits for 128,
    // 192 or 256 bits.
    const char* key;
    const char* ciphertext;
};
const char* kIv = "000102030405060708090a0b0c0d0e0f";
const char* kPlain = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51";

TEST(AesCfb, MatchesNistVectorsForEveryKeySize) {
    const Vector vectors[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c",
         "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"},
        {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
         "cdc80d6fddf18cab34c25909c99a417467ce7f7f81173621961a2b70171d3d7a"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"},
    };
    for (const auto& v : vectors) {
        // DecryptAES expects the IV at the front of its input, so it is joined on here.
        std::string data = unhex(kIv) + unhex(v.ciphertext);
        auto plain = DecryptAES(unhex(v.key), data);
        ASSERT_TRUE(plain);
        EXPECT_EQ(*plain, unhex(kPlain)) << v.key;
        // A tail shorter than a block uses the first bytes of its keystream block.
        auto head = DecryptAES(unhex(v.key), data.substr(0, 16 + 21));
        // 21 bytes are one whole block and 5 bytes of the next.
        EXPECT_EQ(*head, unhex(kPlain).substr(0, 21));
    }
}

// CFB needs no padding, so the length grows by the IV alone; an empty plaintext seals to 16 bytes.
TEST(AesCfb, OutputIsIvPlusExactLengthAndRoundTrips) {
    for (size_t key_size : {16u, 24u, 32u}) {
        std::string key(key_size, '\x42');
        for (size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
            std::string plain(n, 'p');
            auto sealed = EncryptAES(key, plain);
            ASSERT_TRUE(sealed);
            EXPECT_EQ(sealed->size(), 16 + n);
            EXPECT_EQ(*DecryptAES(key, *sealed), plain);
        }
    }
}

// With a repeated IV, equal payloads under one key would give equal ciphertexts and so reveal that
// they match.
TEST(AesCfb, FreshIvEveryTime) {
    std::string key(32, 'k');
    auto a = EncryptAES(key, "same payload");
    auto b = EncryptAES(key, "same payload");
    EXPECT_NE(a->substr(0, 16), b->substr(0, 16));
    EXPECT_NE(*a, *b);
    EXPECT_EQ(*DecryptAES(key, *a), *DecryptAES(key, *b));
}

TEST(AesCfb, RefusesOtherKeyLengths) {
    for (size_t n : {0u, 15u, 17u, 31u, 33u, 64u}) {
        auto sealed = EncryptAES(std::string(n, 'k'), "x");
        ASSERT_FALSE(sealed) << n;
        EXPECT_EQ(sealed.error().message, "invalid AES key size " + std::to_string(n));
    }
    // Five bytes cannot hold the 16-byte IV, so this is refused even though the key is valid.
    EXPECT_FALSE(DecryptAES(std::string(16, 'k'), "short"));
}

TEST(AesCfb, OnePassBase64IsTheEncodedCiphertext) {
    // Sizes around the slices: the first holds the 16-byte IV, every slice is 3072 bytes.
    for (size_t key_size : {16u, 32u}) {
        std::string key(key_size, '\x17');
        // The first slice is full at 16 + 3056 = 3072 bytes and the second at 3056 + 3072 = 6128,
        // so the sizes fall just before, on and just after both edges.
        for (size_t n : {0u, 1u, 2u, 3055u, 3056u, 3057u, 6127u, 6128u, 6129u, 18000u}) {
            std::string plain;
            for (size_t i = 0; i < n; ++i) plain += static_cast<char>(i * 7 + n);
            std::string out = "{\"data\":\"";
            ASSERT_TRUE(AppendEncryptedBase64(out, key, plain));
            // 9 is the length of the text already in out, and base64 takes 4 characters for each 3
            // bytes begun: n = 1 gives 17 bytes, 6 groups and 24 characters.
            ASSERT_EQ(out.size(), 9 + (16 + n + 2) / 3 * 4) << n;
            ASSERT_EQ(out.substr(0, 9), "{\"data\":\"");
            EXPECT_EQ(std::strlen(out.c_str()), out.size()) << "a NUL inside the text, n=" << n;
            auto sealed = base64_decode(out.substr(9));
            ASSERT_TRUE(sealed) << n;
            // Re-encoding gives the same text: the padding is the standard one.
            EXPECT_EQ(base64_encode(*sealed), out.substr(9));
            EXPECT_EQ(*DecryptAES(key, *sealed), plain) << n;
        }
    }
}

// Callers append to a text they have partly built, so a refused key must leave no fragment behind.
TEST(AesCfb, OnePassFailureLeavesTheOutputAlone) {
    std::string out = "kept";
    auto st = AppendEncryptedBase64(out, std::string(15, 'k'), "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "invalid AES key size 15");
    EXPECT_EQ(out, "kept");
}

}  // namespace
}  // namespace certnook::crypto
