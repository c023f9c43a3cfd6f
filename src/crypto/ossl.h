#pragma once
// RAII owners for OpenSSL objects and the text of OpenSSL's error queue. Only OpenSSL's forward
// declarations come with this header; a file that calls OpenSSL includes what it calls.
#include <openssl/types.h>

#include <memory>
#include <string>

#include "base/deleter.h"

namespace certnook::crypto {

using certnook::Deleter;

// Frees each owned OpenSSL object with its own free function (defined in ossl.cpp, so the
// declarations of those functions stay out of this header).
struct OsslFree {
    void operator()(EVP_PKEY* p) const;
    void operator()(EVP_PKEY_CTX* p) const;
    void operator()(BIO* p) const;
    void operator()(X509* p) const;
    void operator()(EVP_CIPHER_CTX* p) const;
    void operator()(EVP_MD_CTX* p) const;
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, OsslFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OsslFree>;
using BioPtr = std::unique_ptr<BIO, OsslFree>;
using X509Ptr = std::unique_ptr<X509, OsslFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OsslFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OsslFree>;

// The oldest queued OpenSSL error as text (or `fallback`), clearing the queue.
std::string openssl_error(const std::string& fallback = "crypto error");

}  // namespace certnook::crypto
