#include "acme/cert_id.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "crypto/encoding.h"
#include "crypto/ossl.h"
#include "x509/der_reader.h"
#include "x509/pem_block.h"

namespace certnook::acme {
namespace {

std::string_view bytes_of(const ASN1_STRING* s) {
    return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
            static_cast<size_t>(ASN1_STRING_length(s))};
}

// The INTEGER's content octets exactly as DER writes them (sign byte included), taken from
// OpenSSL's own encoding rather than rebuilt from the magnitude.
Result<std::string> serial_content(const ASN1_INTEGER* serial) {
    unsigned char* der = nullptr;
    int len = i2d_ASN1_INTEGER(serial, &der);
    if (len <= 0) return fail("the certificate's serial number cannot be encoded");
    std::string encoded(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    std::string_view content;
    if (!x509::DerReader(encoded).read(x509::tag::kInteger, content) || content.empty())
        return fail("the certificate's serial number cannot be encoded");
    return std::string(content);
}

}  // namespace

Result<std::string> ari_cert_id(std::string_view pem) {
    crypto::X509Ptr cert;
    for (const auto& block : x509::pem_blocks(pem)) {
        if (block.type != "CERTIFICATE") continue;
        const auto* p = reinterpret_cast<const unsigned char*>(block.bytes.data());
        cert.reset(d2i_X509(nullptr, &p, static_cast<long>(block.bytes.size())));
        break;
    }
    if (!cert) return fail("no readable certificate to name for renewal information");
    const ASN1_OCTET_STRING* key_id = X509_get0_authority_key_id(cert.get());
    // An Authority Key Identifier of issuer name and serial alone has no keyIdentifier.
    if (!key_id || ASN1_STRING_length(key_id) == 0)
        return fail("the certificate has no Authority Key Identifier, so it has no renewal "
                    "information identifier");
    auto serial = serial_content(X509_get0_serialNumber(cert.get()));
    if (!serial) return std::unexpected(serial.error());
    return crypto::base64url_encode(bytes_of(key_id)) + "." + crypto::base64url_encode(*serial);
}

}  // namespace certnook::acme
