/*
 * Computes the Authorization header value for a request signed with TC3-HMAC-SHA256. The request
 * is put into a canonical text, its hash goes into the string to sign together with the time and
 * service, and a key derived from the secret, date and service signs that string. The functions
 * keep no state, so the same inputs give the same signature. The caller must send the headers and
 * body that were signed.
 */
#include "dns/tc3_signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>

#include "base/strings.h"
#include "crypto/encoding.h"

namespace certnook::dns {
namespace {

// Returns the raw digest bytes, not hex, because tc3_signing_key feeds each result in as the next
// key. The explicit length keeps zero bytes inside the digest.
std::string hmac_sha256(std::string_view key, std::string_view msg) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), digest, &len);
    return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string lower_trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Both the header block and the list of signed names are built from this order, so they agree.
// Values are lowercased along with names, and pairs with equal names are ordered by value.
std::vector<std::pair<std::string, std::string>> canonical_headers(const Tc3Request& request) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] : request.headers) {
        out.emplace_back(lower_trimmed(name), lower_trimmed(value));
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string tc3_signed_headers(const Tc3Request& request) {
    std::vector<std::string> names;
    for (const auto& h : canonical_headers(request)) names.push_back(h.first);
    return join(names, ";");
}

std::string tc3_canonical_request(const Tc3Request& request) {
    std::string headers;
    for (const auto& [name, value] : canonical_headers(request)) headers += name + ":" + value + "\n";
    // Each header already ends with a newline, so the one added after headers leaves an empty line
    // before the signed names.
    return request.method + "\n" + request.uri + "\n" + request.query + "\n" + headers + "\n" +
           tc3_signed_headers(request) + "\n" + sha256_hex(request.payload);
}

std::string tc3_date(long long timestamp) {
    using namespace std::chrono;
    // Flooring to whole days gives the UTC date: 86399 is still 1970-01-01, 86400 is 1970-01-02.
    year_month_day ymd{floor<days>(sys_seconds(seconds(timestamp)))};
    return strprintf("%04d-%02u-%02u", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

std::string tc3_string_to_sign(long long timestamp, std::string_view service,
                               std::string_view canonical_request) {
    // A string_view need not end in a zero byte, so service is printed with an explicit length.
    return strprintf("TC3-HMAC-SHA256\n%lld\n%s/%.*s/tc3_request\n%s", timestamp,
                     tc3_date(timestamp).c_str(), static_cast<int>(service.size()), service.data(),
                     sha256_hex(canonical_request).c_str());
}

std::string tc3_signing_key(std::string_view secret_key, std::string_view date,
                            std::string_view service) {
    std::string key = "TC3" + std::string(secret_key);
    std::string secret_date = hmac_sha256(key, date);
    // Wipes the copy of the secret as soon as the first HMAC has used it.
    OPENSSL_cleanse(key.data(), key.size());
    return hmac_sha256(hmac_sha256(secret_date, service), "tc3_request");
}

std::string tc3_authorization(std::string_view secret_id, std::string_view secret_key,
                              std::string_view service, long long timestamp,
                              const Tc3Request& request) {
    // The date comes from the same timestamp that is signed, so the credential scope, the key and
    // the string to sign cannot disagree around midnight UTC.
    std::string date = tc3_date(timestamp);
    std::string key = tc3_signing_key(secret_key, date, service);
    std::string signature = crypto::hex_encode(
        hmac_sha256(key, tc3_string_to_sign(timestamp, service, tc3_canonical_request(request))));
    // The derived key could sign further requests for this date and service, so it is wiped after
    // its single use.
    OPENSSL_cleanse(key.data(), key.size());
    return strprintf(
        "TC3-HMAC-SHA256 Credential=%.*s/%s/%.*s/tc3_request, SignedHeaders=%s, "
        "Signature=%s",
        static_cast<int>(secret_id.size()), secret_id.data(), date.c_str(),
        static_cast<int>(service.size()), service.data(), tc3_signed_headers(request).c_str(),
        signature.c_str());
}

}  // namespace certnook::dns
