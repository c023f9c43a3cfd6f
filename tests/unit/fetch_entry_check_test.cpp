#include <gtest/gtest.h>

#include <openssl/pem.h>

#include "fetch/entry_check.h"
#include "store_test_certs.h"

namespace certnook::fetch {
namespace {

using store::testing::CertRecipe;
using store::testing::der_to_pem;
using store::testing::KeyType;
using store::testing::make_cert_der;
using store::testing::shared_key;

constexpr std::time_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

std::string key_pem(EVP_PKEY* key) {
    crypto::BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

std::string chain(const std::string& not_before, const std::string& not_after,
                  KeyType key = KeyType::kRsa) {
    CertRecipe recipe;
    recipe.not_before = not_before;
    recipe.not_after = not_after;
    // The issuer's certificate after the leaf, as fullchain.pem holds it.
    CertRecipe issuer;
    issuer.common_name = "issuer.example.test";
    issuer.not_after = "20300101000000Z";
    return der_to_pem(make_cert_der(recipe, shared_key(key))) +
           der_to_pem(make_cert_der(issuer, shared_key(KeyType::kEcP256)));
}

const std::string kCurrent = chain("20251201000000Z", "20260301000000Z");

store::EntryFiles entry(std::string fullchain, std::string privkey = "") {
    if (privkey.empty()) privkey = key_pem(shared_key(KeyType::kRsa));
    return store::EntryFiles{std::move(fullchain), std::move(privkey), "{}"};
}

TEST(FetchedEntryCheck, RefusesWhatWouldBreakTheReceivingMachine) {
    // The leaf with one of its 64-character lines gone: still base64, no longer DER.
    std::string damaged = kCurrent;
    const size_t line = damaged.find('\n', damaged.find("MII")) + 1;
    damaged.erase(line, 65);
    const std::string other_key = key_pem(shared_key(KeyType::kEcP256));
    struct Case {
        const char* what;
        store::EntryFiles files;
        const char* installed;
        const char* why;
    } cases[] = {
        {"chain of no certificate", entry("not a chain"), "", "the chain holds no certificate"},
        {"damaged leaf", entry(damaged), "", "certificate 1 of the chain does not parse"},
        {"key of another certificate", entry(kCurrent, other_key), "",
         "the private key does not belong to the certificate"},
        {"key that is no key", entry(kCurrent, "-----BEGIN PRIVATE KEY-----\nAAAA\n"), "",
         "the private key does not parse"},
        {"expired", entry(chain("20250101000000Z", "20250401000000Z")), "",
         "the certificate has expired"},
        {"not valid yet", entry(chain("20260201000000Z", "20260501000000Z")), "",
         "the certificate is not valid yet"},
    };
    for (const Case& c : cases) {
        auto checked = CheckFetchedEntry(c.files, c.installed, false, kNow);
        ASSERT_FALSE(checked) << c.what;
        EXPECT_NE(checked.error().message.find(c.why), std::string::npos)
            << c.what << ": " << checked.error().message;
        // --force only lifts the roll-back check.
        EXPECT_FALSE(CheckFetchedEntry(c.files, c.installed, true, kNow)) << c.what;
    }
}

TEST(FetchedEntryCheck, RollBackOnlyWithForce) {
    const std::string older = chain("20251101000000Z", "20260201000000Z");
    const std::string newer = chain("20251215000000Z", "20260315000000Z");
    struct Case {
        const char* what;
        const std::string& fetched;
        std::string installed;
        bool force;
        bool ok;
    } cases[] = {
        {"nothing installed", kCurrent, "", false, true},
        {"unreadable installed chain", kCurrent, "garbage", false, true},
        {"the same certificate", kCurrent, kCurrent, false, true},
        {"a newer one", newer, kCurrent, false, true},
        {"an older one", older, kCurrent, false, false},
        {"an older one with --force", older, kCurrent, true, true},
    };
    for (const Case& c : cases) {
        auto checked = CheckFetchedEntry(entry(c.fetched), c.installed, c.force, kNow);
        EXPECT_EQ(static_cast<bool>(checked), c.ok) << c.what;
        if (!checked && !c.ok) {
            EXPECT_NE(checked.error().message.find("issued before the installed one"),
                      std::string::npos);
        }
    }
}

}  // namespace
}  // namespace certnook::fetch
