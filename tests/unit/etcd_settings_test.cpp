// The store and etcd settings from the environment: defaults, _FILE forms, and a set but
// unusable value refused by name (the password never shown).
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include "etcd/settings.h"
#include "store_test_certs.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"

namespace certnook::etcd {
namespace {

// Each name is cleared together with its _FILE form before a test. A setting left out of this list
// would be read from whatever environment the tests happen to run in.
const char* kVars[] = {"CERTNOOK_STORE",          "CERTNOOK_ETCD_ENDPOINTS",
                       "CERTNOOK_ETCD_PREFIX",    "CERTNOOK_ETCD_USERNAME",
                       "CERTNOOK_ETCD_PASSWORD",  "CERTNOOK_ETCD_CA_CERTIFICATES",
                       "CERTNOOK_ETCD_CLIENT_CERT", "CERTNOOK_ETCD_CLIENT_KEY",
                       "CERTNOOK_ETCD_LEASE_TTL"};

// Writes the key as unencrypted PEM, since no cipher, passphrase or callback is passed. The
// settings reader accepts only an unencrypted key.
std::string key_pem(EVP_PKEY* key) {
    crypto::BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    // data points into the BIO's own buffer and has no terminating zero, so the bytes are copied
    // by length before bio frees them on return.
    return std::string(data, static_cast<size_t>(len));
}

class EtcdSettingsEnv : public testing_support::ScratchDir {
  protected:
    // Leaves each test with none of the variables set, so a test sees the defaults except for what
    // it sets itself.
    void SetUp() override {
        ScratchDir::SetUp();
        for (const char* v : kVars) {
            env_.unset(v);
            // A leftover _FILE variable could supply a value even with the plain one unset.
            env_.unset(std::string(v) + "_FILE");
        }
    }
    testing_support::ScopedEnv env_;
};

TEST_F(EtcdSettingsEnv, Defaults) {
    auto kind = store_kind_from_env();
    // Stops the test here on failure, because dereferencing an expected that holds an error is
    // undefined behaviour.
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(*kind, StoreKind::kFolder);
    auto s = etcd_settings_from_env();
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(s->endpoints, std::vector<std::string>{"http://127.0.0.1:2379"});
    EXPECT_EQ(s->prefix, "/certnook/");
    EXPECT_EQ(s->lease_ttl_seconds, 15);
    EXPECT_TRUE(s->username.empty());
    EXPECT_TRUE(s->http.roots.empty());
    EXPECT_TRUE(s->http.client_cert_pem.empty());
}

TEST_F(EtcdSettingsEnv, UsableValuesAndFileForms) {
    // The file ends in a newline that must not become part of the password, while the quote inside
    // it must survive: the value expected below is s3cr"t.
    write("password", "s3cr\"t\n");
    env_.set("CERTNOOK_STORE", "etcd");
    env_.set("CERTNOOK_ETCD_ENDPOINTS",
             " http://127.0.0.1:2379/, https://etcd-1.internal:2379 ,http://[::1]:23790");
    env_.set("CERTNOOK_ETCD_PREFIX", "/prod/certnook/");
    env_.set("CERTNOOK_ETCD_USERNAME", "certnook");
    env_.set("CERTNOOK_ETCD_PASSWORD_FILE", path("password"));
    env_.set("CERTNOOK_ETCD_LEASE_TTL", "30");
    auto kind = store_kind_from_env();
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(*kind, StoreKind::kEtcd);
    auto s = etcd_settings_from_env();
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(s->endpoints, (std::vector<std::string>{"http://127.0.0.1:2379",
                                                      "https://etcd-1.internal:2379",
                                                      "http://[::1]:23790"}));
    EXPECT_EQ(s->prefix, "/prod/certnook/");
    EXPECT_EQ(s->username, "certnook");
    EXPECT_EQ(s->password, "s3cr\"t");
    EXPECT_EQ(s->lease_ttl_seconds, 30);
}

TEST_F(EtcdSettingsEnv, TlsFilesAreReadAndChecked) {
    using namespace store::testing;
    // The same key signs the client certificate and is written to client.key, which makes the two
    // a matching pair. other.key holds a key of another type and so cannot match.
    EVP_PKEY* key = shared_key(KeyType::kEcP256);
    CertRecipe recipe;
    recipe.common_name = "";
    write("client.pem", der_to_pem(make_cert_der(recipe, key)));
    write("client.key", key_pem(key));
    write("other.key", key_pem(shared_key(KeyType::kEd25519)));
    // Besides being the CA file, this serves below as a readable PEM file with no private key in
    // it, just as client.key serves as one with no certificate.
    write("ca.pem", der_to_pem(make_cert_der(CertRecipe{}, shared_key(KeyType::kRsa))));
    env_.set("CERTNOOK_ETCD_CA_CERTIFICATES", path("ca.pem"));
    env_.set("CERTNOOK_ETCD_CLIENT_CERT", path("client.pem"));
    // Two steps lead to the key: this variable names client.key.name, whose content is the path of
    // client.key, which holds the PEM. The _FILE form replaces the variable's value, and that
    // value is itself a path.
    env_.set("CERTNOOK_ETCD_CLIENT_KEY_FILE", path("client.key.name"));
    write("client.key.name", path("client.key"));
    auto s = etcd_settings_from_env();
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(s->http.roots.size(), 1u);
    EXPECT_NE(s->http.client_cert_pem.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_NE(s->http.client_key_pem.find("PRIVATE KEY"), std::string::npos);
    EXPECT_FALSE(s->http.roots_add_to_system);

    // Each row changes one variable on top of the valid settings above, so the error comes from
    // that change alone. Unsetting the key is reported against the certificate, the half of the
    // pair that is still set.
    struct Case {
        const char* var;
        std::string value;  // "" unsets
        // The start of the expected error, not all of it; several rows stop before the closing
        // detail.
        const char* message;
    } cases[] = {
        {"CERTNOOK_ETCD_CLIENT_KEY", path("other.key"),
         "Invalid CERTNOOK_ETCD_CLIENT_KEY: %/other.key (not the key of the certificate in"},
        {"CERTNOOK_ETCD_CLIENT_KEY", path("ca.pem"),
         "Invalid CERTNOOK_ETCD_CLIENT_KEY: %/ca.pem (no unencrypted PEM private key in it)"},
        {"CERTNOOK_ETCD_CLIENT_KEY", "", "Invalid CERTNOOK_ETCD_CLIENT_CERT: %/client.pem "
                                         "(CERTNOOK_ETCD_CLIENT_KEY is not set)"},
        {"CERTNOOK_ETCD_CLIENT_CERT", path("client.key"),
         "Invalid CERTNOOK_ETCD_CLIENT_CERT: %/client.key (no certificate in it)"},
        {"CERTNOOK_ETCD_CLIENT_CERT", path("missing.pem"),
         "Invalid CERTNOOK_ETCD_CLIENT_CERT: %/missing.pem (cannot read it"},
        {"CERTNOOK_ETCD_CA_CERTIFICATES", path("client.key"),
         "Invalid CERTNOOK_ETCD_CA_CERTIFICATES: %/client.key (no certificate found in"},
        {"CERTNOOK_ETCD_CA_CERTIFICATES", ";", "Invalid CERTNOOK_ETCD_CA_CERTIFICATES: ; (names no file)"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that its changes end with the row. The next row relies on
        // finding the valid settings again.
        testing_support::ScopedEnv one;
        // The test set CERTNOOK_ETCD_CLIENT_KEY_FILE above. Left in place, it would still supply
        // the key in the row that unsets CERTNOOK_ETCD_CLIENT_KEY.
        one.unset(std::string(c.var) + "_FILE");
        if (c.value.empty())
            one.unset(c.var);
        else
            one.set(c.var, c.value);
        auto r = etcd_settings_from_env();
        ASSERT_FALSE(r.has_value()) << c.var << "=" << c.value;
        std::string want = c.message;
        // "%/NAME" stands for the scratch file NAME, in the system's own path form.
        if (auto at = want.find("%/"); at != std::string::npos) {
            // The file name runs to the first space, so a name used in the table must not contain
            // one. In "%/other.key (not", the name taken is other.key, and the %/ is replaced
            // along with it.
            size_t end = want.find(' ', at);
            want.replace(at, end - at, path(want.substr(at + 2, end - at - 2)));
        }
        // Cuts the error to the length of want before comparing. An error shorter than want is
        // kept whole and simply fails to match.
        EXPECT_EQ(r.error().message.substr(0, want.size()), want);
    }
}

// Here the whole message is compared: the variable's name, the value as given, and the reason in
// brackets. For a password the value is masked, with six asterisks for the seven characters of
// hunter2, so the mask does not follow its length.
TEST_F(EtcdSettingsEnv, UnusableValuesAreRefusedByName) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        const char* message;
    } cases[] = {
        {{{"CERTNOOK_STORE", "Etcd"}}, "Invalid CERTNOOK_STORE: Etcd (want folder or etcd)"},
        {{{"CERTNOOK_ETCD_ENDPOINTS", "127.0.0.1:2379"}},
         "Invalid CERTNOOK_ETCD_ENDPOINTS: 127.0.0.1:2379 (127.0.0.1:2379: want an http:// or "
         "https:// URL)"},
        {{{"CERTNOOK_ETCD_ENDPOINTS", "http://a:2379,http://b:2379/v3"}},
         "Invalid CERTNOOK_ETCD_ENDPOINTS: http://a:2379,http://b:2379/v3 (http://b:2379/v3: want "
         "a URL without a path, query or user)"},
        {{{"CERTNOOK_ETCD_ENDPOINTS", "http://user:pw@a:2379"}},
         "Invalid CERTNOOK_ETCD_ENDPOINTS: http://user:pw@a:2379 (http://user:pw@a:2379: want a "
         "URL without a path, query or user)"},
        {{{"CERTNOOK_ETCD_ENDPOINTS", "http://a:0"}},
         "Invalid CERTNOOK_ETCD_ENDPOINTS: http://a:0 (http://a:0: the port is a number from 1 "
         "to 65535)"},
        {{{"CERTNOOK_ETCD_ENDPOINTS", "http://a:"}},
         "Invalid CERTNOOK_ETCD_ENDPOINTS: http://a: (http://a:: the port is a number from 1 to "
         "65535)"},
        {{{"CERTNOOK_ETCD_ENDPOINTS", "https://"}},
         "Invalid CERTNOOK_ETCD_ENDPOINTS: https:// (https://: no host)"},
        {{{"CERTNOOK_ETCD_ENDPOINTS", "http://a b:1"}},
         "Invalid CERTNOOK_ETCD_ENDPOINTS: http://a b:1 (http://a b:1: a host name or address is "
         "letters, digits, . and -)"},
        {{{"CERTNOOK_ETCD_ENDPOINTS", ", ,"}},
         "Invalid CERTNOOK_ETCD_ENDPOINTS: , , (names no URL)"},
        {{{"CERTNOOK_ETCD_PREFIX", "/certnook"}},
         "Invalid CERTNOOK_ETCD_PREFIX: /certnook (want a key prefix ending in /, at most 256 "
         "bytes)"},
        {{{"CERTNOOK_ETCD_PREFIX", "/a\tb/"}},
         "Invalid CERTNOOK_ETCD_PREFIX: /a\tb/ (no control characters)"},
        {{{"CERTNOOK_ETCD_USERNAME", "root"}},
         "Invalid CERTNOOK_ETCD_USERNAME: root (CERTNOOK_ETCD_PASSWORD is not set)"},
        {{{"CERTNOOK_ETCD_PASSWORD", "hunter2"}},
         "Invalid CERTNOOK_ETCD_PASSWORD: ****** (CERTNOOK_ETCD_USERNAME is not set)"},
        {{{"CERTNOOK_ETCD_LEASE_TTL", "1"}},
         "Invalid CERTNOOK_ETCD_LEASE_TTL: 1 (want a whole number of seconds, 2 to 3600)"},
        {{{"CERTNOOK_ETCD_LEASE_TTL", "15s"}},
         "Invalid CERTNOOK_ETCD_LEASE_TTL: 15s (want a whole number of seconds, 2 to 3600)"},
    };
    for (const auto& c : cases) {
        testing_support::ScopedEnv one;
        for (const auto& [name, value] : c.env) one.set(name, value);
        // Stays empty if both readers accept the row, which then fails the comparison with the
        // expected text.
        std::string message;
        if (auto kind = store_kind_from_env(); !kind) message = kind.error().message;
        // Both readers run for every row, and an error from this one would replace the one before.
        // A row spoils a single variable, so just one reader is expected to fail: with
        // CERTNOOK_STORE=Etcd this call succeeds and the first message stands.
        if (auto s = etcd_settings_from_env(); !s) message = s.error().message;
        EXPECT_EQ(message, c.message);
        // Checked on every row, though only the password row sets this value.
        EXPECT_EQ(message.find("hunter2"), std::string::npos);
    }
}

}  // namespace
}  // namespace certnook::etcd
