/*
 * Checks how command-line options become a configuration, along with the email and key pair checks
 * for single answers. ParseInitOptions takes an argument list and gives back either a filled
 * configuration, which one test also writes as YAML and parses again, or an error whose message
 * must contain a given phrase. Key pairs are generated during the run, and check_key_pair also
 * confirms the pair inside a parsed configuration.
 */
#include <gtest/gtest.h>

#include "config/answer_checks.h"
#include "config/init_options.h"
#include "config/yaml_form.h"
#include "crypto/rsa_keys.h"
#include "support/scratch_dir.h"

namespace certnook::config {
namespace {

using Args = std::vector<std::string>;

TEST(PlausibleEmail, TakesAddressesAndRefusesTheRest) {
    for (const char* ok : {"admin@example.com", "a.b+tag@sub.example.co", "x@y.z"})
        EXPECT_TRUE(plausible_email(ok)) << ok;
    for (const char* bad : {"", "notanemail", "@example.com", "admin@", "admin@localhost",
                            "admin@example.", "a@b@example.com", "admin @example.com",
                            "admin@example..com", "a@example.com, b@example.com"})
        EXPECT_FALSE(plausible_email(bad)) << bad;
}

TEST(KeyPairCheck, FindsDamagedAndMismatchedPairs) {
    auto first = crypto::GenRSA();
    auto second = crypto::GenRSA();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(check_key_pair(first->private_key, first->public_key));
    std::string cut = first->private_key;
    cut.resize(cut.size() / 2);
    // Each row spoils one side, and the message has to name that side. The third row joins two
    // sound keys from different pairs, and the last puts a public key where the private one
    // belongs.
    struct Case {
        std::string priv, pub;
        const char* why;
    } cases[] = {
        {cut, first->public_key, "the private key is not usable"},
        {first->private_key, "not base64!", "the public key is not usable"},
        {first->private_key, second->public_key, "does not belong to the private key"},
        {first->public_key, first->public_key, "the private key is not usable"},
    };
    for (const Case& c : cases) {
        auto checked = check_key_pair(c.priv, c.pub);
        // Has to stop the test on failure, because error() may only be read when there is no
        // value.
        ASSERT_FALSE(checked) << c.why;
        EXPECT_NE(checked.error().message.find(c.why), std::string::npos)
            << checked.error().message;
    }
}

class InitOptions : public testing_support::ScratchDir {};

TEST_F(InitOptions, WritesWhatTheDialogueWould) {
    write("secret.txt", "s3cret\n");
    // Covers both spellings, "--name site" and "--dns-key-id=LTAI5". Hosts add up in the order
    // given, over commas and repeated --host options, so two options yield three names.
    auto made = ParseInitOptions({"--provider", "alidns", "--dns-key-id=LTAI5", "--dns-secret-file",
                                  path("secret.txt"), "--name", "site", "--email",
                                  "ops@example.com", "--host", "example.com, *.example.com",
                                  "--host", "www.example.net", "--certdir", "/var/certs"});
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->Use, "alidns");
    EXPECT_EQ(made->Provider.Ali.APIKey, "LTAI5");
    EXPECT_EQ(made->Provider.Ali.SecretKey, "s3cret");  // the line end is not part of it
    // No option sets a region, so this is the default.
    EXPECT_EQ(made->Provider.Ali.RegionID, "cn-hangzhou");
    EXPECT_EQ(made->CertDir, "/var/certs");
    ASSERT_TRUE(made->Domains && made->Domains->size() == 1);
    EXPECT_EQ((*made->Domains)[0].Host, (Args{"example.com", "*.example.com", "www.example.net"}));
    // No key was passed in, so the pair comes from ParseInitOptions itself.
    EXPECT_TRUE(check_key_pair(made->Encrypt.PriKey, made->Encrypt.PubKey));
    // What is written reads back the same.
    auto text = to_yaml(*made);
    ASSERT_TRUE(text);
    auto back = parse_config_yaml(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Provider.Ali.SecretKey, "s3cret");
    EXPECT_EQ(back->Domains->at(0).Host, made->Domains->at(0).Host);

    auto cloudflare = ParseInitOptions({"--provider", "cloudflare", "--dns-token", "cf"});
    ASSERT_TRUE(cloudflare) << cloudflare.error().message;
    EXPECT_EQ(cloudflare->Provider.CloudFlare.Token, "cf");
    // With no site options the domain list is present but empty, not absent.
    EXPECT_TRUE(cloudflare->Domains && cloudflare->Domains->empty());
}

TEST_F(InitOptions, RefusesIncompleteOrConfusedOptions) {
    const Args base = {"--provider", "alidns", "--dns-key-id", "id", "--dns-secret", "s"};
    // Works on a copy of base, so no row sees the options of another.
    auto with = [&base](Args more) {
        Args all = base;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    // The misspelt "cloudfare" and "--nmae" are the point of their rows; corrected, they would no
    // longer give the expected message. The last row shows that the -file form does not exist for
    // every option.
    struct Case {
        Args args;
        const char* why;
    } cases[] = {
        {{}, "--provider is needed"},
        {{"--provider", "cloudfare", "--dns-token", "t"}, "unknown provider cloudfare"},
        {{"--provider", "alidns", "--dns-key-id", "id"}, "needs --dns-key-id and --dns-secret"},
        {{"--provider", "cloudflare", "--dns-key-id", "id", "--dns-token", "t"},
         "not for cloudflare"},
        {with({"--name", "site", "--email", "notanemail", "--host", "a.example"}),
         "--email needs an address"},
        {with({"--name", "site", "--email", "a@example.com"}), "at least one --host"},
        {with({"--host", "a.example"}), "give --name too"},
        {with({"--name", "a", "--name", "b"}), "--name is given twice"},
        {with({"--nmae", "a"}), "unknown option --nmae"},
        {with({"--certdir"}), "--certdir needs a value"},
        {with({"--dns-token-file", "/no/such/file"}), "--dns-token-file:"},
        {with({"--email-file", "x"}), "unknown option --email-file"},
    };
    for (const Case& c : cases) {
        auto made = ParseInitOptions(c.args);
        ASSERT_FALSE(made) << c.why;
        EXPECT_NE(made.error().message.find(c.why), std::string::npos)
            << c.why << " / " << made.error().message;
    }
}

}  // namespace
}  // namespace certnook::config
