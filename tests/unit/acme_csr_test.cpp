#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "acme/csr.h"
#include "net/trust_roots.h"
#include "crypto/rsa_keys.h"
#include "platform/fs.h"

namespace certnook::acme {
namespace {

using ReqPtr = std::unique_ptr<X509_REQ, crypto::Deleter<X509_REQ_free>>;

struct ParsedCsr {
    std::string common_name;
    std::vector<std::string> dns_names;
    bool signature_ok = false;
};

ParsedCsr parse(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
    ParsedCsr out;
    if (!req) return out;
    out.signature_ok = X509_REQ_verify(req.get(), X509_REQ_get0_pubkey(req.get())) == 1;
    char cn[256] = {0};
    if (X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req.get()), NID_commonName, cn,
                                  sizeof cn) > 0)
        out.common_name = cn;
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
    for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
        X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
        if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name) continue;
        auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
        for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
            const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, j);
            if (g->type == GEN_DNS)
                out.dns_names.emplace_back(
                    reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                    ASN1_STRING_length(g->d.dNSName));
        }
        GENERAL_NAMES_free(names);
    }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    return out;
}

TEST(AcmeCsr, EveryNameInSubjectAltNameFirstAsCommonName) {
    auto key = crypto::generate_rsa_key(2048);
    ASSERT_TRUE(key.has_value());
    const std::string long_name = std::string(70, 'a') + ".example";
    struct Case {
        std::vector<std::string> names;
        std::string common_name;
    } cases[] = {
        {{"example.com", "*.example.com", "www.other.test"}, "example.com"},
        {{long_name, "short.example"}, ""},  // too long for a common name
    };
    for (const auto& c : cases) {
        auto der = make_csr_der(key->get(), c.names);
        ASSERT_TRUE(der.has_value()) << der.error().message;
        ParsedCsr csr = parse(*der);
        EXPECT_TRUE(csr.signature_ok);
        EXPECT_EQ(csr.common_name, c.common_name);
        EXPECT_EQ(csr.dns_names, c.names);
    }
    EXPECT_FALSE(make_csr_der(key->get(), {}).has_value());
}

TEST(AcmeCsr, ChainSplitsAtTheFirstCertificate) {
    const std::string a = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    const std::string b = "-----BEGIN CERTIFICATE-----\nBBBB\n-----END CERTIFICATE-----\n";
    struct Case {
        std::string chain, leaf, issuers;
    } cases[] = {
        {a + b, a, b},
        {a + "\n" + b + b, a, b + b},
        {a, a, ""},
        {a.substr(0, a.size() - 1), a, ""},  // no final line feed
    };
    for (const auto& c : cases) {
        auto split = split_chain(c.chain);
        ASSERT_TRUE(split.has_value());
        EXPECT_EQ(split->leaf_pem, c.leaf);
        EXPECT_EQ(split->issuer_pem, c.issuers);
    }
    EXPECT_FALSE(split_chain("").has_value());
    EXPECT_FALSE(split_chain("-----BEGIN CERTIFICATE-----\nAAAA\n").has_value());
}

TEST(AcmeTrustRoots, PemFilesAndTheirErrors) {
    auto pem = platform::read_file(std::string(CERTNOOK_TESTDATA_DIR) + "/x509/custom-int.pem");
    ASSERT_TRUE(pem.has_value());
    auto certs = net::parse_pem_certificates(*pem + *pem, "two.pem");
    ASSERT_TRUE(certs.has_value());
    EXPECT_EQ(certs->size(), 2u);
    auto none = net::parse_pem_certificates("not a certificate", "junk.pem");
    ASSERT_FALSE(none.has_value());
    EXPECT_NE(none.error().message.find("junk.pem"), std::string::npos);
}

}  // namespace
}  // namespace certnook::acme
