// libFuzzer target: a certificate's notAfter as the renewal check sees it. The certificate is
// described, its info.json written and read back as the renewal check reads it; the end of
// validity must come back as OpenSSL reads it from the certificate (clamped to the years
// 0000-9999 the description can write), and a description is never unreadable. The input is
// either a whole DER certificate or, first byte odd, the text of a notAfter (its tag from the
// second byte) put into an otherwise fixed certificate.
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "fuzz_input.h"
#include "store/cert_info.h"
#include "x509/description.h"

namespace {

using namespace std::chrono;
using certnook::x509::kFirstWritable;
using certnook::x509::kLastWritable;

// A signed certificate made once; each input only replaces its notAfter.
X509* fixed_certificate() {
    static X509* cert = [] {
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        X509* x = X509_new();
        if (!key || !x) std::abort();
        X509_set_version(x, X509_VERSION_3);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("fuzz.test"), -1, -1, 0);
        X509_set_issuer_name(x, name);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 90L * 86400);
        X509_set_pubkey(x, key);
        if (X509_sign(x, key, nullptr) <= 0) std::abort();
        EVP_PKEY_free(key);
        return x;
    }();
    return cert;
}

std::string der_of(X509* x) {
    unsigned char* out = nullptr;
    int n = i2d_X509(x, &out);
    if (n <= 0) return {};
    std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    return der;
}

// The certificate with `text` as its notAfter (the signature no longer matches; nothing here
// checks it).
std::string with_not_after(int type, const std::string& text) {
    ASN1_TIME* t = ASN1_STRING_type_new(type);
    if (!t || !ASN1_STRING_set(t, text.data(), static_cast<int>(text.size()))) std::abort();
    X509* x = X509_dup(fixed_certificate());
    X509_set1_notAfter(x, t);
    std::string der = der_of(x);
    X509_free(x);
    ASN1_TIME_free(t);
    return der;
}

// notAfter as OpenSSL reads it, in UTC; nullopt where OpenSSL cannot.
std::optional<sys_seconds> openssl_not_after(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x) return std::nullopt;
    std::tm tm{};
    bool read = ASN1_TIME_to_tm(X509_get0_notAfter(x), &tm) == 1;
    X509_free(x);
    if (!read) return std::nullopt;
    year_month_day ymd{year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                       day(static_cast<unsigned>(tm.tm_mday))};
    if (!ymd.ok()) return std::nullopt;
    return sys_days(ymd) + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    certnook::fuzz::Input in(data, size);
    std::string der;
    if (size > 0 && (data[0] & 1)) {
        in.byte();
        int type = (in.byte() & 1) ? V_ASN1_GENERALIZEDTIME : V_ASN1_UTCTIME;
        der = with_not_after(type, in.take_rest());
    } else {
        der = std::string(certnook::fuzz::as_text(data, size));
    }
    auto description = certnook::x509::describe_certificate(der);
    if (!description) return 0;

    certnook::store::IssuedCert cert;
    cert.domain = "fuzz.test";
    certnook::store::CertInfo info;
    if (!certnook::store::decode_cert_info(certnook::store::info_json(cert, *description), info)) {
        std::fprintf(stderr, "info.json unreadable:\n%s\n", description->c_str());
        std::abort();
    }
    if (auto expected = openssl_not_after(der)) {
        sys_seconds want = std::clamp(*expected, kFirstWritable, kLastWritable);
        if (info.Info.NotAfter != want) {
            std::fprintf(stderr, "NotAfter %lld, OpenSSL reads %lld\n",
                         static_cast<long long>(info.Info.NotAfter.time_since_epoch().count()),
                         static_cast<long long>(want.time_since_epoch().count()));
            std::abort();
        }
    }
    return 0;
}
