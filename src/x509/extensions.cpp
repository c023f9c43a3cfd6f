/*
 * Interprets the extensions already listed in cert.Extensions and stores their meaning in other
 * members of the same CertificateFields. process_extensions goes through the list in order, picks
 * a decoder by object identifier and stops at the first error, leaving in place what earlier
 * extensions stored. The decoders unwrap the extension's value with DerReader, whose views are
 * copied into strings where they are kept. An extension that no decoder covers is not an error; if
 * it is critical, its identifier is recorded for whoever verifies the certificate.
 */
#include "x509/extensions.h"

#include "base/strings.h"
#include "json/writer.h"
#include "x509/name_constraints.h"
#include "x509/text.h"

namespace certnook::x509 {
namespace {

// Bit i of the string, counted from the most significant end, becomes 1 << i in the result:
// content 05 a0 has bits 0 and 2 set and gives 1 + 4 = 5.
Result<int> key_usage(std::string_view value) {
    DerReader r(value);
    BitString bits;
    if (!r.read_bit_string(bits)) return fail("x509: invalid key usage");
    int usage = 0;
    // Cannot go below zero: read_bit_string allows at most 7 unused bits, and none when there are
    // no bytes.
    size_t bit_count = bits.bytes.size() * 8 - static_cast<size_t>(bits.unused_bits);
    // X.509 defines nine usages, so bit 8 lies in a second octet: content 07 00 80 has 9 used bits
    // and gives 256. The bit_count test keeps shorter strings from being read past their end.
    for (size_t i = 0; i < 9 && i < bit_count; ++i)
        if (static_cast<uint8_t>(bits.bytes[i / 8]) & (0x80 >> (i % 8))) usage |= 1 << i;
    return usage;
}

Status basic_constraints(std::string_view value, CertificateFields& cert) {
    DerReader outer(value);
    std::string_view seq;
    if (!outer.read(tag::kSequence, seq)) return fail("x509: invalid basic constraints");
    DerReader r(seq);
    bool is_ca = false;
    // peek_tag separates an absent member, which keeps its default, from one that is present but
    // malformed, which is an error. The order matters, since the flag comes before the path length
    // in the encoding.
    if (r.peek_tag(tag::kBoolean) && !r.read_boolean(is_ca))
        return fail("x509: invalid basic constraints");
    long long max_path_len = -1;
    if (r.peek_tag(tag::kInteger) && !r.read_int64(max_path_len))
        return fail("x509: invalid basic constraints");
    // Stored only after both members have been read, so a failure leaves these fields as they
    // were.
    cert.IsCA = is_ca;
    cert.MaxPathLen = max_path_len;
    cert.BasicConstraintsValid = true;
    cert.MaxPathLenZero = max_path_len == 0;
    return {};
}

Status subject_alt_names(std::string_view value, CertificateFields& cert) {
    DerReader outer(value);
    std::string_view seq;
    if (!outer.read(tag::kSequence, seq)) return fail("x509: invalid subject alternative names");
    DerReader r(seq);
    while (!r.empty()) {
        uint8_t t;
        std::string_view data;
        if (!r.read_any(t, data)) return fail("x509: invalid subject alternative name");
        std::string text(data);
        // The XOR removes the context-class bit, leaving the bare number only for primitive
        // context tags: 0x82 gives 2, a dNSName. A directoryName, 0xa4, gives 0x24, matches no
        // case and is skipped without an error.
        switch (t ^ 0x80) {
            case 1:
                // This form, like the DNS and URI forms below, is an IA5String by definition, so
                // other octets are refused before the text is stored.
                if (!is_ia5(text)) return fail("x509: SAN rfc822Name is malformed");
                append(cert.EmailAddresses, text);
                break;
            case 2:
                if (!is_ia5(text)) return fail("x509: SAN dNSName is malformed");
                append(cert.DNSNames, text);
                break;
            case 6: {
                if (!is_ia5(text)) return fail("x509: SAN uniformResourceIdentifier is malformed");
                auto uri = parse_uri(text);
                if (!uri)
                    return fail(strprintf("x509: cannot parse URI %s: %s",
                                          json::quote(text).c_str(), uri.error().message.c_str()));
                // An empty host skips the label check, so a URI that names no host is still
                // accepted.
                if (!uri->Host.empty() && !domain_labels_valid(uri->Host))
                    return fail(strprintf("x509: cannot parse URI %s: invalid domain",
                                          json::quote(text).c_str()));
                append(cert.URIs, std::move(*uri));
                break;
            }
            case 7:
                // Four octets are an IPv4 address and sixteen an IPv6 one. The 8 and 32 octet
                // forms with a mask belong to name constraints and are refused here.
                if (data.size() != 4 && data.size() != 16)
                    return fail(
                        strprintf("x509: cannot parse IP address of length %zu", data.size()));
                append(cert.IPAddresses, ip_text(data));
                break;
        }
    }
    return {};
}

Status crl_distribution_points(std::string_view value, CertificateFields& cert) {
    DerReader outer(value);
    std::string_view seq;
    if (!outer.read(tag::kSequence, seq)) return fail("x509: invalid CRL distribution points");
    DerReader points(seq);
    while (!points.empty()) {
        std::string_view dp, dp_name, full_name;
        bool present;
        if (!points.read(tag::kSequence, dp)) return fail("x509: invalid CRL distribution point");
        DerReader d(dp);
        if (!d.read_optional(tag::context_constructed(0), dp_name, present))
            return fail("x509: invalid CRL distribution point");
        // The location is optional in a distribution point; without it there is no URL to collect,
        // and the next point is tried.
        if (!present) continue;
        DerReader n(dp_name);
        // The location sits in two nested wrappers with the same tag, a0: the outer one is the
        // distributionPoint field, the inner one its fullName choice, which holds the names
        // themselves.
        if (!n.read(tag::context_constructed(0), full_name))
            return fail("x509: invalid CRL distribution point");
        DerReader names(full_name);
        // Takes URIs, tag 0x86, from the front of the name list and ends at the first name of
        // another kind.
        while (names.peek_tag(tag::context(6))) {
            std::string_view uri;
            if (!names.read(tag::context(6), uri))
                return fail("x509: invalid CRL distribution point");
            append(cert.CRLDistributionPoints, std::string(uri));
        }
    }
    return {};
}

Status authority_key_id(std::string_view value, CertificateFields& cert) {
    DerReader outer(value);
    std::string_view akid;
    if (!outer.read(tag::kSequence, akid)) return fail("x509: invalid authority key identifier");
    DerReader r(akid);
    // The key identifier is optional: without it the extension still succeeds and AuthorityKeyId
    // is not touched. The issuer and serial number that may follow are not read.
    if (r.peek_tag(tag::context(0))) {
        std::string_view id;
        if (!r.read(tag::context(0), id)) return fail("x509: invalid authority key identifier");
        cert.AuthorityKeyId = std::string(id);
    }
    return {};
}

// The codes are written to the description as they are, so renumbering an entry changes the
// external format. Zero is a real code, for 2.5.29.37.0, which is why an unknown usage gives -1
// and the caller tests for code >= 0.
int ext_key_usage_code(const Oid& oid) {
    struct Entry {
        std::initializer_list<int> oid;
        int code;
    };
    static const Entry kTable[] = {
        {{2, 5, 29, 37, 0}, 0},
        {{1, 3, 6, 1, 5, 5, 7, 3, 1}, 1},
        {{1, 3, 6, 1, 5, 5, 7, 3, 2}, 2},
        {{1, 3, 6, 1, 5, 5, 7, 3, 3}, 3},
        {{1, 3, 6, 1, 5, 5, 7, 3, 4}, 4},
        {{1, 3, 6, 1, 5, 5, 7, 3, 5}, 5},
        {{1, 3, 6, 1, 5, 5, 7, 3, 6}, 6},
        {{1, 3, 6, 1, 5, 5, 7, 3, 7}, 7},
        {{1, 3, 6, 1, 5, 5, 7, 3, 8}, 8},
        {{1, 3, 6, 1, 5, 5, 7, 3, 9}, 9},
        {{1, 3, 6, 1, 4, 1, 311, 10, 3, 3}, 10},
        {{2, 16, 840, 1, 113730, 4, 1}, 11},
        {{1, 3, 6, 1, 4, 1, 311, 2, 1, 22}, 12},
        {{1, 3, 6, 1, 4, 1, 311, 61, 1, 1}, 13},
    };
    for (const auto& e : kTable)
        if (oid_equal(oid, e.oid)) return e.code;
    return -1;
}

Status ext_key_usage(std::string_view value, CertificateFields& cert) {
    DerReader outer(value);
    std::string_view seq;
    if (!outer.read(tag::kSequence, seq)) return fail("x509: invalid extended key usages");
    DerReader r(seq);
    // Gathered in locals and assigned after the loop, so a malformed usage leaves cert unchanged.
    // A list that receives no usage stays unset and is described as null.
    std::optional<std::vector<int>> known;
    OidList unknown;
    while (!r.empty()) {
        Oid usage;
        if (!r.read_oid(usage)) return fail("x509: invalid extended key usages");
        int code = ext_key_usage_code(usage);
        if (code >= 0)
            append(known, code);
        else
            append(unknown, std::move(usage));
    }
    cert.ExtKeyUsage = std::move(known);
    cert.UnknownExtKeyUsage = std::move(unknown);
    return {};
}

// Every policy identifier as text; those whose arcs fit 31 bits also as arcs (an empty list,
// not none, when the extension is there but no identifier fits).
Status certificate_policies(std::string_view value, CertificateFields& cert) {
    DerReader outer(value);
    std::string_view seq;
    if (!outer.read(tag::kSequence, seq)) return fail("x509: invalid certificate policies");
    DerReader r(seq);
    TextList texts;
    std::vector<Oid> arcs;
    while (!r.empty()) {
        std::string_view info, oid;
        if (!r.read(tag::kSequence, info) || !DerReader(info).read(tag::kOid, oid))
            return fail("x509: invalid certificate policies");
        // The last octet must end an arc, so its high bit has to be clear. The loop then refuses
        // arcs padded with a leading 0x80, with start marking where the current arc begins: for 2a
        // 80 01, start is 1 when i reaches 1, and the 0x80 there fails.
        bool minimal = !oid.empty() && !(static_cast<uint8_t>(oid.back()) & 0x80);
        for (size_t i = 0, start = 0; minimal && i < oid.size(); ++i) {
            uint8_t b = static_cast<uint8_t>(oid[i]);
            if (i == start && b == 0x80) minimal = false;
            if (!(b & 0x80)) start = i + 1;
        }
        if (!minimal) return fail("x509: invalid certificate policies");
        append(texts, oid_text(oid));
        Oid parsed;
        // The encoding has been checked above, so a failure here can only mean an arc beyond 31
        // bits. Such a policy is in texts but not in arcs; the two lists can differ in length and
        // must not be paired by index.
        if (parse_oid(oid, parsed)) arcs.push_back(std::move(parsed));
    }
    cert.Policies = std::move(texts);
    cert.PolicyIdentifiers = std::move(arcs);
    return {};
}

Status authority_info_access(std::string_view value, CertificateFields& cert) {
    DerReader outer(value);
    std::string_view seq;
    if (!outer.read(tag::kSequence, seq)) return fail("x509: invalid authority info access");
    DerReader r(seq);
    while (!r.empty()) {
        std::string_view desc;
        Oid method;
        if (!r.read(tag::kSequence, desc)) return fail("x509: invalid authority info access");
        DerReader d(desc);
        if (!d.read_oid(method)) return fail("x509: invalid authority info access");
        // An access location may be another kind of name; only URIs are collected, and other
        // entries are passed over.
        if (!d.peek_tag(tag::context(6))) continue;
        std::string_view uri;
        if (!d.read(tag::context(6), uri)) return fail("x509: invalid authority info access");
        // The method decides the list: 48.1 is OCSP and 48.2 is the issuer's certificate. A URI
        // under another method is dropped without an error.
        if (oid_equal(method, {1, 3, 6, 1, 5, 5, 7, 48, 1}))
            append(cert.OCSPServer, std::string(uri));
        else if (oid_equal(method, {1, 3, 6, 1, 5, 5, 7, 48, 2}))
            append(cert.IssuingCertificateURL, std::string(uri));
    }
    return {};
}

}  // namespace

Status process_extensions(CertificateFields& cert) {
    if (!cert.Extensions) return {};
    for (const Extension& e : *cert.Extensions) {
        bool unhandled = false;
        // Starts as success, so the branches that do not assign it pass the check after the
        // dispatch.
        Status st;
        const Oid& id = e.Id;
        // The standard extensions share the prefix 2.5.29 and have one more arc, which selects the
        // decoder. The size test comes first because it makes the indexing valid.
        if (id.size() == 4 && id[0] == 2 && id[1] == 5 && id[2] == 29) {
            switch (id[3]) {
                case 15: {
                    auto usage = key_usage(e.Value);
                    if (!usage) return std::unexpected(usage.error());
                    cert.KeyUsage = *usage;
                    break;
                }
                case 19:
                    st = basic_constraints(e.Value, cert);
                    break;
                case 17:
                    st = subject_alt_names(e.Value, cert);
                    // Names of other kinds only: left for the verifier, like any unknown.
                    unhandled = st && !cert.DNSNames && !cert.EmailAddresses && !cert.IPAddresses &&
                                !cert.URIs;
                    break;
                case 30: {
                    // The result carries a flag besides the error: true marks the extension as
                    // unhandled even though parsing succeeded.
                    auto r = parse_name_constraints(e, cert);
                    if (!r) return std::unexpected(r.error());
                    unhandled = *r;
                    break;
                }
                case 31:
                    st = crl_distribution_points(e.Value, cert);
                    break;
                case 35:
                    st = authority_key_id(e.Value, cert);
                    break;
                case 37:
                    st = ext_key_usage(e.Value, cert);
                    break;
                case 14: {
                    // The extension's value is itself an encoded OCTET STRING, so its header is
                    // taken off: 04 02 ab cd stores ab cd.
                    DerReader r(e.Value);
                    std::string_view id_bytes;
                    if (!r.read(tag::kOctetString, id_bytes))
                        return fail("x509: invalid subject key identifier");
                    cert.SubjectKeyId = std::string(id_bytes);
                    break;
                }
                case 32:
                    st = certificate_policies(e.Value, cert);
                    break;
                default:
                    unhandled = true;
            }
        } else if (oid_equal(id, {1, 3, 6, 1, 5, 5, 7, 1, 1})) {
            st = authority_info_access(e.Value, cert);
        } else {
            unhandled = true;
        }
        if (!st) return st;
        // Reached only when decoding succeeded. An unhandled extension that is not critical needs
        // no record, since X.509 lets a verifier ignore it; it still appears in Extensions.
        if (e.Critical && unhandled) append(cert.UnhandledCriticalExtensions, e.Id);
    }
    return {};
}

}  // namespace certnook::x509
