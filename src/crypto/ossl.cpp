#include "crypto/ossl.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace certnook::crypto {

void OsslFree::operator()(EVP_PKEY* p) const {
    EVP_PKEY_free(p);
}
void OsslFree::operator()(EVP_PKEY_CTX* p) const {
    EVP_PKEY_CTX_free(p);
}
void OsslFree::operator()(BIO* p) const {
    BIO_free_all(p);
}
void OsslFree::operator()(X509* p) const {
    X509_free(p);
}
void OsslFree::operator()(EVP_CIPHER_CTX* p) const {
    EVP_CIPHER_CTX_free(p);
}
void OsslFree::operator()(EVP_MD_CTX* p) const {
    EVP_MD_CTX_free(p);
}

std::string openssl_error(const std::string& fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

}  // namespace certnook::crypto
