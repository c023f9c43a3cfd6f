/*
 * Converts raw certificate bytes to text and checks texts that stand for addresses or names.
 * Integers and object identifier arcs go through OpenSSL big numbers and share one decimal
 * printer, so a machine word does not limit them. The converters return a plain string with no
 * error channel, falling back to "0" or an empty text. The checks read the text alone and answer
 * yes or no.
 */
#include "x509/text.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <memory>

#include "base/strings.h"
#include "crypto/ossl.h"

namespace certnook::x509 {
namespace {

using BnPtr = std::unique_ptr<BIGNUM, crypto::Deleter<BN_free>>;
using OsslStrPtr = std::unique_ptr<char, crypto::Deleter<[](char* p) { OPENSSL_free(p); }>>;

std::string bn_text(const BIGNUM* bn) {
    // OpenSSL allocates this string; the smart pointer gives it back through OPENSSL_free once it
    // has been copied.
    OsslStrPtr text(BN_bn2dec(bn));
    return text ? std::string(text.get()) : std::string("0");
}

bool is_negative(std::string_view twos) {
    return !twos.empty() && (static_cast<uint8_t>(twos[0]) & 0x80);
}

}  // namespace

std::string big_integer_text(std::string_view twos) {
    std::string magnitude(twos);
    bool negative = is_negative(twos);
    if (negative) {
        // Two's complement to magnitude: invert and add one.
        for (auto& c : magnitude) c = static_cast<char>(~static_cast<uint8_t>(c));
        // The carry runs from the last byte towards the first and stops at a byte that does not
        // wrap to zero. FF 00 inverts to 00 FF, becomes 01 00 and prints as -256.
        for (size_t i = magnitude.size(); i-- > 0;) {
            uint8_t b = static_cast<uint8_t>(magnitude[i]) + 1;
            magnitude[i] = static_cast<char>(b);
            if (b != 0) break;
        }
    }
    BnPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(magnitude.data()),
                       static_cast<int>(magnitude.size()), nullptr));
    if (!bn) return "0";
    BN_set_negative(bn.get(), negative ? 1 : 0);
    return bn_text(bn.get());
}

std::string oid_text(std::string_view content) {
    std::string out;
    BnPtr value(BN_new());
    bool first = true;
    for (unsigned char b : content) {
        // Each byte brings seven bits, most significant first; a set top bit means the arc goes on
        // in the next byte.
        BN_lshift(value.get(), value.get(), 7);
        BN_add_word(value.get(), b & 0x7f);
        if (b & 0x80) continue;
        // The first encoded number packs two arcs as 40 * first + second, and only under a first
        // arc of 2 may the second exceed 39. So 2A (42) gives "1.2", while 88 37 (1079) gives
        // "2.999".
        if (first) {
            if (BN_num_bits(value.get()) <= 7 && BN_get_word(value.get()) < 80) {
                auto v = BN_get_word(value.get());  // BN_ULONG: wider than long on Windows
                out += std::to_string(v / 40) + "." + std::to_string(v % 40);
            } else {
                BN_sub_word(value.get(), 80);
                out += "2." + bn_text(value.get());
            }
            first = false;
        } else {
            out += "." + bn_text(value.get());
        }
        BN_zero(value.get());
    }
    return out;
}

std::string ip_text(std::string_view ip) {
    auto b = [&](size_t i) { return static_cast<unsigned>(static_cast<uint8_t>(ip[i])); };
    // IPv4-mapped means ten zero bytes, then FF FF; the IPv4 address is the last four bytes, which
    // is why the offset below counts from the end.
    bool mapped = ip.size() == 16 &&
                  ip.substr(0, 10).find_first_not_of('\0') == std::string_view::npos &&
                  b(10) == 0xff && b(11) == 0xff;
    if (ip.size() == 4 || mapped) {
        size_t o = ip.size() - 4;
        return strprintf("%u.%u.%u.%u", b(o), b(o + 1), b(o + 2), b(o + 3));
    }
    if (ip.size() != 16) return "";
    unsigned groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = b(2 * i) << 8 | b(2 * i + 1);
    // The longest run of two or more zero groups (the first of equals) becomes "::".
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
        i = j == i ? i + 1 : j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            // Together with the loop's ++i this lands on the first group after the run.
            // 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
            i += best_len - 1;
            continue;
        }
        // After "::" no further colon is due, and the first group has none before it.
        if (!out.empty() && out.back() != ':') out += ':';
        out += strprintf("%x", groups[i]);
    }
    return out;
}

namespace {

bool is_ipv4_text(std::string_view s) {
    auto parts = split(s, '.');
    if (parts.size() != 4) return false;
    for (const auto& p : parts) {
        // The length and digit tests must stay ahead of std::stoi, which throws on text it cannot
        // convert; here it sees one to three digits at most.
        if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos ||
            (p.size() > 1 && p[0] == '0') || std::stoi(p) > 255)
            return false;
    }
    return true;
}

}  // namespace

bool is_ip_text(std::string_view s) {
    if (s.find(':') == std::string_view::npos) return is_ipv4_text(s);
    int groups = 0;
    bool ellipsis = false;
    size_t i = 0;
    if (s.starts_with("::")) {
        ellipsis = true;
        i = 2;
    }
    while (i < s.size()) {
        size_t end = s.find(':', i);
        std::string_view part = s.substr(i, end == std::string_view::npos ? end : end - i);
        if (end == std::string_view::npos && part.find('.') != std::string_view::npos) {
            if (!is_ipv4_text(part)) return false;
            groups += 2;
            break;
        }
        if (part.empty() || part.size() > 4 ||
            part.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
            return false;
        ++groups;
        if (end == std::string_view::npos) break;
        if (end + 1 == s.size()) {  // a trailing ":" only as part of "::"
            if (!(end > 0 && s[end - 1] == ':')) return false;
            break;
        }
        if (s[end + 1] == ':') {
            // With two "::" it would be open how many zero groups each one stands for.
            if (ellipsis) return false;
            ellipsis = true;
            i = end + 2;
        } else {
            i = end + 1;
        }
    }
    // A "::" must stand for at least one group, so seven written groups pass beside it and eight
    // do not.
    return ellipsis ? groups < 8 : groups == 8;
}

bool is_ia5(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

bool domain_labels_valid(std::string_view domain) {
    if (domain.empty()) return true;
    if (domain.back() == '.') return false;  // an absolute name
    for (std::string_view label : split(domain, '.')) {
        if (label.empty()) return false;
        // The range shuts out the space along with control bytes, DEL and non-ASCII, but lets
        // through signs such as "*" and "_".
        for (unsigned char c : label)
            if (c < 33 || c > 126) return false;
    }
    return true;
}

}  // namespace certnook::x509
