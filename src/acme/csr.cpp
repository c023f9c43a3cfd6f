/*
 * Builds the certificate request sent to finalize an order and cuts the returned PEM chain into
 * leaf and issuers. The request is assembled as an OpenSSL object, signed, then encoded as DER;
 * the split works on the PEM text alone.
 */
#include "acme/csr.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "base/strings.h"
#include "x509/pem_block.h"

namespace certnook::acme {
namespace {

using ReqPtr = std::unique_ptr<X509_REQ, crypto::Deleter<X509_REQ_free>>;
using ExtStackPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), void (*)(STACK_OF(X509_EXTENSION)*)>;

void free_extensions(STACK_OF(X509_EXTENSION) * s) {
    sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
}

constexpr size_t kMaxCommonName = 64;

}  // namespace

Result<std::string> make_csr_der(EVP_PKEY* key, const std::vector<std::string>& names) {
    if (names.empty()) return fail("no names for the certificate request");
    ReqPtr req(X509_REQ_new());
    if (!req || X509_REQ_set_version(req.get(), 0) != 1)
        return fail(crypto::openssl_error("cannot create the certificate request"));
    // A first name of 64 bytes still becomes the common name; one of 65 leaves the subject empty
    // and appears only in subjectAltName.
    if (names[0].size() <= kMaxCommonName) {
        X509_NAME* subject = X509_REQ_get_subject_name(req.get());
        if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(names[0].c_str()), -1,
                                       -1, 0) != 1)
            return fail(crypto::openssl_error("cannot set the common name"));
    }
    std::string san;
    // Names a.test and b.test give "DNS:a.test,DNS:b.test", the list syntax OpenSSL's extension
    // parser reads.
    for (const auto& name : names) san += (san.empty() ? "DNS:" : ",DNS:") + name;
    ExtStackPtr exts(sk_X509_EXTENSION_new_null(), free_extensions);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
    // A successful push gives ext to the stack, which then frees it. On failure it is still owned
    // here, and freeing a null ext does nothing.
    if (!exts || !ext || !sk_X509_EXTENSION_push(exts.get(), ext)) {
        X509_EXTENSION_free(ext);
        return fail(crypto::openssl_error("cannot build subjectAltName"));
    }
    // Signing comes last because the signature covers the extensions and the public key.
    // X509_REQ_sign returns the signature's length, hence the test against 0 and not 1.
    if (X509_REQ_add_extensions(req.get(), exts.get()) != 1 ||
        X509_REQ_set_pubkey(req.get(), key) != 1 ||
        X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0)
        return fail(crypto::openssl_error("cannot sign the certificate request"));
    int len = i2d_X509_REQ(req.get(), nullptr);
    if (len <= 0) return fail(crypto::openssl_error("cannot encode the certificate request"));
    std::string der(static_cast<size_t>(len), '\0');
    // i2d_X509_REQ advances the pointer it is given, so it gets a copy of the buffer's address.
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509_REQ(req.get(), &p);
    return der;
}

Result<SplitChain> split_chain(const std::string& chain_pem) {
    auto block = x509::first_pem_block(chain_pem);
    while (block && block->type != "CERTIFICATE") block = x509::first_pem_block(chain_pem, block->end);
    if (!block) return fail("acme: the certificate chain holds no certificate");
    size_t begin = block->begin, end = block->end;
    // One line ending, CRLF or LF, stays with the leaf; text before the first certificate is
    // dropped.
    if (end < chain_pem.size() && chain_pem[end] == '\r') ++end;
    if (end < chain_pem.size() && chain_pem[end] == '\n') ++end;
    SplitChain out{chain_pem.substr(begin, end - begin), chain_pem.substr(end)};
    // Blank lines between certificates are not part of the issuers' PEM.
    auto first = out.issuer_pem.find_first_not_of("\r\n");
    out.issuer_pem = first == std::string::npos ? "" : out.issuer_pem.substr(first);
    if (!out.leaf_pem.empty() && out.leaf_pem.back() != '\n') out.leaf_pem += '\n';
    return out;
}

}  // namespace certnook::acme
