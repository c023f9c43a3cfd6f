/*
 * Turns a certificate into the hexadecimal text of its serial number by way of an OpenSSL big
 * number. The PEM entry point picks a block and hands its bytes to the DER one, so both give the
 * same form.
 */
#include "x509/serial_number.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <cctype>

#include "x509/pem_block.h"

namespace certnook::x509 {

Result<std::string> serial_hex(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) return fail("x509: the certificate cannot be parsed");
    // The serial number belongs to the certificate, so it is copied into bn before cert is freed.
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    X509_free(cert);
    if (!bn) return fail("x509: the serial number cannot be read");
    char* hex = BN_bn2hex(bn);
    BN_free(bn);
    if (!hex) return fail("x509: the serial number cannot be read");
    std::string out(hex);
    OPENSSL_free(hex);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // BN_bn2hex writes whole bytes: 10 comes as "0A" and leaves as "a". An all-zero text must
    // still give one digit.
    const size_t digits = out.find_first_not_of('0');
    return digits == std::string::npos ? std::string("0") : out.substr(digits);
}

Result<std::string> first_serial_hex(std::string_view pem) {
    for (const auto& block : pem_blocks(pem))
        if (block.type == "CERTIFICATE") return serial_hex(block.bytes);
    return fail("x509: no certificate in the chain");
}

}  // namespace certnook::x509
