/*
 * Builds the signed parameter string of an API call. canonical_query encodes and joins the
 * parameters, string_to_sign wraps that result, sign computes the keyed digest, and signed_query
 * appends it to the same canonical query.
 */
#include "dns/alidns_signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "crypto/encoding.h"

namespace certnook::dns {

std::string percent_encode(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // The unsigned type keeps bytes above 0x7f from turning into negative indexes into kHex; byte
    // 0xE4 becomes "%E4" and a space "%20".
    for (unsigned char c : text) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
    return out;
}

std::string canonical_query(const Params& params) {
    std::string out;
    for (const auto& [name, value] : params) {
        if (name == "Signature") continue;
        if (!out.empty()) out += '&';
        out += percent_encode(name);
        out += '=';
        out += percent_encode(value);
    }
    return out;
}

std::string string_to_sign(std::string_view method, const Params& params) {
    std::string out(method);
    out += "&%2F&";
    // The names and values are already encoded, so this is a second pass: "A=a b" is first
    // "A=a%20b" and then "A%3Da%2520b".
    out += percent_encode(canonical_query(params));
    return out;
}

std::string sign(std::string_view method, const Params& params, std::string_view secret) {
    std::string key(secret);
    key += '&';
    std::string text = string_to_sign(method, params);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    // One-shot HMAC is not deprecated in OpenSSL 3 and needs no context handling.
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &digest_len);
    // Wipes the key copy built here; the caller's secret is untouched.
    OPENSSL_cleanse(key.data(), key.size());
    return crypto::base64_encode(
        std::string_view(reinterpret_cast<const char*>(digest), digest_len));
}

std::string signed_query(std::string_view method, const Params& params, std::string_view secret) {
    std::string out = canonical_query(params);
    out += "&Signature=";
    out += percent_encode(sign(method, params, secret));
    return out;
}

}  // namespace certnook::dns
