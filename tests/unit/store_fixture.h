#pragma once
// A scratch directory per test and ready-made issued certificates for store tests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>

#include "platform/fs.h"
#include "store/issued_cert.h"
#include "store_test_certs.h"

namespace certnook::store::testing {

class ScratchDir : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        root_ = base_dir() / ("certnook-store-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(root_);
        old_mask_ = ::umask(022);
    }
    void TearDown() override {
        ::umask(old_mask_);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    // Where scratch directories go; a test about concurrency rather than durability may prefer
    // memory, where flushing to disk costs nothing.
    virtual std::filesystem::path base_dir() const {
        return std::filesystem::temp_directory_path();
    }

    std::string path(const std::string& relative) const { return (root_ / relative).string(); }
    std::string read(const std::string& relative) const {
        auto text = platform::read_file(path(relative));
        return text ? *text : "<unreadable>";
    }
    int mode(const std::string& relative) const { return platform::file_mode(path(relative)); }

    std::filesystem::path root_;
    mode_t old_mask_ = 022;
};

// An issued certificate whose chain is a test vector (leaf first, then its issuer).
inline IssuedCert vector_cert(const std::string& leaf, const std::string& issuer = "custom-int") {
    IssuedCert cert;
    cert.domain = "example.test";
    cert.cert_url = "https://acme.test/cert/abc?x=<1>&y=2";
    cert.cert_stable_url = cert.cert_url;
    cert.private_key_pem =
        "-----BEGIN RSA PRIVATE KEY-----\nsecret-" + leaf + "\n-----END RSA PRIVATE KEY-----\n";
    cert.issuer_pem = testdata("x509/" + issuer + ".pem");
    cert.chain_pem = testdata("x509/" + leaf + ".pem") + cert.issuer_pem;
    return cert;
}

inline std::string expected_info(const IssuedCert& cert, const std::string& vector) {
    return "{\"Cert\":{\"domain\":\"" + cert.domain +
           "\",\"certUrl\":\"https://acme.test/cert/abc?x=\\u003c1\\u003e\\u0026y=2\","
           "\"certStableUrl\":\"https://acme.test/cert/abc?x=\\u003c1\\u003e\\u0026y=2\"},"
           "\"Info\":" +
           testdata("x509/" + vector + ".info.json") + "}";
}

}  // namespace certnook::store::testing
