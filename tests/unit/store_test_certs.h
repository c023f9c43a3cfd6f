/*
 * Builds X.509 certificates from a recipe of plain values and hands them back as DER or PEM
 * strings. A test fills in a recipe, takes a private key from the per-type cache, and passes both
 * to the DER builder, whose output can then go through the PEM converter. Subject and issuer are
 * the same name, and the key that signs is also the one certified.
 */
#pragma once
// Certificates made on the fly for store tests, signed by their own key with OpenSSL.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "crypto/ossl.h"
#include "platform/fs.h"

namespace certnook::store::testing {

enum class KeyType { kRsa, kEcP256, kEd25519 };

struct CertRecipe {
    KeyType key = KeyType::kRsa;
    int version = 2;  // encoded value: 2 is X.509 v3, 0 is v1
    std::string serial_hex = "01";
    // Written as YYYYMMDDHHMMSSZ. OpenSSL's X509 time setter stores years up to 2049 in the
    // two-digit form, so this becomes 250101000000Z in the certificate.
    std::string not_before = "20250101000000Z";
    std::string not_after = "20250301120000Z";
    std::string common_name = "leaf.example.test";
    std::vector<std::pair<int, std::string>> extensions;  // NID and OpenSSL config text
};

inline crypto::PkeyPtr make_key(KeyType type) {
    EVP_PKEY* key = nullptr;
    switch (type) {
        case KeyType::kRsa:
            // The bit count is read as a variadic size_t, so a plain int here would have the wrong
            // type.
            key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
            break;
        case KeyType::kEcP256:
            key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
            break;
        case KeyType::kEd25519:
            key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
            break;
    }
    return crypto::PkeyPtr(key);
}

// RSA key generation is slow, so tests share one key per type.
inline EVP_PKEY* shared_key(KeyType type) {
    // Indexed by the enum's value, 0 for kRsa to 2 for kEd25519, so a new key type needs a larger
    // array. The slot keeps ownership: callers must not free the pointer.
    static crypto::PkeyPtr keys[3];
    auto& slot = keys[static_cast<int>(type)];
    if (!slot) slot = make_key(type);
    return slot.get();
}

// The DER of a self-signed certificate made to the given CertRecipe.
inline std::string make_cert_der(const CertRecipe& recipe, EVP_PKEY* key) {
    crypto::X509Ptr cert(X509_new());
    X509_set_version(cert.get(), recipe.version);
    BIGNUM* serial = nullptr;
    BN_hex2bn(&serial, recipe.serial_hex.c_str());
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
    BN_free(serial);
    ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), recipe.not_before.c_str());
    ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), recipe.not_after.c_str());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(recipe.common_name.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    // The public key goes in before the extensions, because a key identifier made with "hash" is
    // computed from it.
    X509_set_pubkey(cert.get(), key);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (const auto& [nid, value] : recipe.extensions) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        // A bad extension text fails the test but still yields a certificate, without that
        // extension.
        if (!ext) {
            ADD_FAILURE() << "extension " << nid << " " << value << ": " << crypto::openssl_error();
            continue;
        }
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Ed25519 takes no separate digest, and X509_sign fails if given one. Signing comes last
    // because the signature covers all fields set above.
    bool digestless = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519;
    X509_sign(cert.get(), key, digestless ? nullptr : EVP_sha256());
    unsigned char* der = nullptr;
    int len = i2d_X509(cert.get(), &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return out;
}

inline std::string der_to_pem(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    crypto::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    crypto::BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert.get());
    char* data = nullptr;
    // The bytes belong to the BIO, so they are copied into the string before it is freed.
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

inline std::string testdata(const std::string& relative) {
    return *platform::read_file(std::string(CERTNOOK_TESTDATA_DIR) + "/" + relative);
}

}  // namespace certnook::store::testing
