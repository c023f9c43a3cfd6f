/*
 * Turns the raw extension list of a parsed certificate into typed fields. One dispatcher walks the
 * list and picks a decoder by object identifier; the decoders read the DER value, and their
 * results end up in the shared CertificateFields. The first malformed extension ends the walk with
 * an error, by which time fields from earlier extensions are already filled. Extensions without a
 * decoder, or understood only in part, are recorded when marked critical and passed over
 * otherwise. The list itself has to be filled in before the dispatcher runs.
 */
#include "store/x509_extensions.h"

#include <cctype>

#include "base/strings.h"
#include "json/writer.h"

namespace certnook::store {
namespace {

// Creates the list on its first value, so a list that is still nullopt means nothing of that kind
// was found, as opposed to an empty list. The dispatcher relies on this when it tests the name
// lists.
template <class T>
void append(std::optional<std::vector<T>>& list, T value) {
    if (!list) list.emplace();
    list->push_back(std::move(value));
}

bool is_ia5(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Bit 0 of a DER bit string is the top bit of its first byte, while bit 0 of the result is the
// lowest, so the order is turned round. The byte 0x06 with one unused bit has bits 5 and 6 set and
// gives 32 + 64 = 96.
Result<int> key_usage(std::string_view value) {
    DerReader r(value);
    BitString bits;
    if (!r.read_bit_string(bits)) return fail("x509: invalid key usage");
    int usage = 0;
    // Padding bits at the end are not usages, so they are taken off: one byte with one unused bit
    // leaves 7. The loop also stops at nine, the number of usages X.509 defines, the ninth being
    // the top bit of the second byte.
    size_t bit_count = bits.bytes.size() * 8 - static_cast<size_t>(bits.unused_bits);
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
    // Both fields are optional. DER leaves out a CA flag that is false, so absence keeps the
    // default, while a field that is there but malformed is an error.
    if (r.peek_tag(tag::kBoolean) && !r.read_boolean(is_ca))
        return fail("x509: invalid basic constraints");
    // No path length reads as -1, since 0 is a real limit: such a CA may issue end certificates
    // but no further CAs. MaxPathLenZero marks that case.
    long long max_path_len = -1;
    if (r.peek_tag(tag::kInteger) && !r.read_int64(max_path_len))
        return fail("x509: invalid basic constraints");
    cert.IsCA = is_ca;
    cert.MaxPathLen = max_path_len;
    cert.BasicConstraintsValid = true;
    cert.MaxPathLenZero = max_path_len == 0;
    return {};
}

// Collects the alternative names by kind, keeping their order within each kind. Names of other
// kinds are stepped over without error, and the caller notices when nothing at all was collected.
// An error part way leaves the names read so far in `cert`.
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
        // Clears the context-class bit, leaving the bare number for primitive names: 0x82 becomes
        // 2, a DNS name. A constructed name such as 0xA4 becomes 0x24 and a universal tag such as
        // 0x02 becomes 0x82, so neither matches a case.
        switch (t ^ 0x80) {
            case 1:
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
                    return fail(format("x509: cannot parse URI %s: %s", json::quote(text).c_str(),
                                       uri.error().message.c_str()));
                // A URI without a host, such as a "urn:" one, is accepted; the domain rule applies
                // only when there is a host to check.
                if (!uri->Host.empty() && !domain_labels_valid(uri->Host))
                    return fail(format("x509: cannot parse URI %s: invalid domain",
                                       json::quote(text).c_str()));
                append(cert.URIs, std::move(*uri));
                break;
            }
            case 7:
                // The address is raw bytes, not text: 4 for IPv4 and 16 for IPv6. ip_text answers
                // other lengths with an empty string, so they are refused first.
                if (data.size() != 4 && data.size() != 16)
                    return fail(format("x509: cannot parse IP address of length %zu", data.size()));
                append(cert.IPAddresses, ip_text(data));
                break;
        }
    }
    return {};
}

// An e-mail constraint naming one mailbox: a dot-atom or quoted local part, "@", a domain.
bool valid_mailbox(std::string_view in) {
    if (in.empty()) return false;
    // Holds the local part with its escapes undone, for the dot checks below. `in` is consumed
    // from the front, so after either branch it should start at the "@".
    std::string local;
    if (in[0] == '"') {
        in.remove_prefix(1);
        while (true) {
            if (in.empty()) return false;
            unsigned char c = static_cast<unsigned char>(in[0]);
            in.remove_prefix(1);
            if (c == '"') break;
            // A backslash takes the next character literally, which is how a quote or another
            // backslash gets into a quoted part. NUL, line feed, carriage return and bytes above
            // 127 are refused even when escaped.
            if (c == '\\') {
                if (in.empty()) return false;
                unsigned char q = static_cast<unsigned char>(in[0]);
                if (q == 11 || q == 12 || (q >= 1 && q <= 9) || (q >= 14 && q <= 127)) {
                    local += static_cast<char>(q);
                    in.remove_prefix(1);
                    continue;
                }
                return false;
            }
            // The gaps in these ranges are deliberate stops: 34 is the closing quote and 92 the
            // backslash, both dealt with above, while 0, 10 and 13 are refused.
            if (c == 11 || c == 12 || c == 32 || c == 33 || c == 127 || (c >= 1 && c <= 8) ||
                (c >= 14 && c <= 31) || (c >= 35 && c <= 91) || (c >= 93 && c <= 126)) {
                local += static_cast<char>(c);
                continue;
            }
            return false;
        }
    } else {
        static constexpr std::string_view kAtext = "!#$%&'*+-/=?^_`{|}~.";
        while (!in.empty()) {
            unsigned char c = static_cast<unsigned char>(in[0]);
            if (c == '\\') {
                in.remove_prefix(1);
                if (in.empty()) return false;
            } else if (!std::isalnum(c) || c >= 0x80) {
                if (kAtext.find(static_cast<char>(c)) == std::string_view::npos) break;
            }
            local += in[0];
            in.remove_prefix(1);
        }
        // The dot is in kAtext, so the loop accepts it anywhere; its position is judged here.
        // "a.b" passes, while ".a", "a." and "a..b" do not.
        if (local.empty() || local.front() == '.' || local.back() == '.' ||
            local.find("..") != std::string::npos)
            return false;
    }
    if (in.empty() || in[0] != '@') return false;
    return domain_labels_valid(in.substr(1));
}

// Accepts one run of set bits followed by clear bits only. The bytes ff f0 00 00 pass as a 12-bit
// prefix; ff 00 ff 00 fails because a set bit follows a zero. All zeros and all ones both pass.
bool valid_mask(std::string_view mask) {
    bool seen_zero = false;
    for (unsigned char b : mask) {
        if (seen_zero) {
            if (b != 0) return false;
            continue;
        }
        switch (b) {
            case 0x00:
            case 0x80:
            case 0xc0:
            case 0xe0:
            case 0xf0:
            case 0xf8:
            case 0xfc:
            case 0xfe:
                // A partial byte, or a zero one, ends the prefix, so all bytes after it must be
                // zero.
                seen_zero = true;
                break;
            case 0xff:
                break;
            default:
                return false;
        }
    }
    return true;
}

bool looks_like_ip(std::string_view s) {
    // Dotted IPv4 or any text with a colon made of hex digits, colons and dots.
    if (s.empty()) return false;
    if (s.find(':') != std::string_view::npos) {
        return s.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
    }
    auto parts = split(s, '.');
    if (parts.size() != 4) return false;
    for (const auto& p : parts) {
        long long v;
        if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos ||
            !parse_int64(p, v) || v > 255 || (p.size() > 1 && p[0] == '0'))
            return false;
    }
    return true;
}

// One side of the constraints, permitted or excluded. A list stays nullopt when that side names
// nothing of its kind.
struct Subtrees {
    TextList dns, emails, uris;
    IpRangeList ips;
};

// A constraint may start with a dot, as in ".example.com", and domain_labels_valid would refuse
// the empty label before it. Only the check sees the shortened text; the stored constraint keeps
// its dot.
std::string_view without_leading_dot(std::string_view s) {
    return !s.empty() && s[0] == '.' ? s.substr(1) : s;
}

// Reads one side's subtrees into `out`. `unhandled` is set on a kind that is not interpreted here
// and is not cleared, so one flag can serve both sides.
Status read_subtrees(std::string_view der, Subtrees& out, bool& unhandled) {
    DerReader r(der);
    while (!r.empty()) {
        std::string_view seq, value;
        uint8_t t;
        if (!r.read(tag::kSequence, seq) || !DerReader(seq).read_any(t, value))
            return fail("x509: invalid NameConstraints extension");
        std::string text(value);
        if (t == tag::context(2)) {
            if (!is_ia5(text)) return fail("x509: invalid constraint value: invalid IA5String");
            if (!domain_labels_valid(without_leading_dot(text)))
                return fail(format("x509: failed to parse dnsName constraint %s",
                                   json::quote(text).c_str()));
            append(out.dns, text);
        } else if (t == tag::context(7)) {
            if (value.size() != 8 && value.size() != 32)
                return fail(
                    format("x509: IP constraint contained value of length %zu", value.size()));
            size_t half = value.size() / 2;
            std::string_view mask = value.substr(half);
            if (!valid_mask(mask)) return fail("x509: IP constraint contained invalid mask");
            append(out.ips, IpRange{ip_text(value.substr(0, half)), std::string(mask)});
        } else if (t == tag::context(1)) {
            if (!is_ia5(text)) return fail("x509: invalid constraint value: invalid IA5String");
            // With an "@" the constraint names one mailbox; without it, a host or a domain.
            bool ok = text.find('@') != std::string::npos
                          ? valid_mailbox(text)
                          : domain_labels_valid(without_leading_dot(text));
            if (!ok)
                return fail(format("x509: failed to parse rfc822Name constraint %s",
                                   json::quote(text).c_str()));
            append(out.emails, text);
        } else if (t == tag::context(6)) {
            if (!is_ia5(text)) return fail("x509: invalid constraint value: invalid IA5String");
            if (looks_like_ip(text))
                return fail(format("x509: failed to parse URI constraint %s: cannot be IP address",
                                   json::quote(text).c_str()));
            if (!domain_labels_valid(without_leading_dot(text)))
                return fail(
                    format("x509: failed to parse URI constraint %s", json::quote(text).c_str()));
            append(out.uris, text);
        } else {
            unhandled = true;
        }
    }
    return {};
}

// Fills the permitted and excluded lists and returns true when a subtree of an uninterpreted kind
// was met, which leaves the extension unhandled for the dispatcher. The lists reach `cert` only
// after both sides have parsed.
Result<bool> name_constraints(const Extension& ext, CertificateFields& cert) {
    DerReader outer(ext.Value);
    std::string_view top, permitted, excluded;
    bool has_permitted = false, has_excluded = false;
    // The sequence has to fill the whole value, and after the two optional sides nothing may
    // remain, so a repeated, misplaced or unknown element is an error.
    bool ok = outer.read(tag::kSequence, top) && outer.empty();
    DerReader r(top);
    ok = ok && r.read_optional(tag::context_constructed(0), permitted, has_permitted) &&
         r.read_optional(tag::context_constructed(1), excluded, has_excluded) && r.empty();
    if (!ok) return fail("x509: invalid NameConstraints extension");
    // Constraints that constrain nothing are refused, whether both sides are missing or those
    // present are empty. One side with content is enough.
    if ((!has_permitted && !has_excluded) || (permitted.empty() && excluded.empty()))
        return fail("x509: empty name constraints extension");
    bool unhandled = false;
    Subtrees allow, deny;
    if (auto st = read_subtrees(permitted, allow, unhandled); !st)
        return std::unexpected(st.error());
    if (auto st = read_subtrees(excluded, deny, unhandled); !st) return std::unexpected(st.error());
    cert.PermittedDNSDomains = allow.dns;
    cert.PermittedIPRanges = allow.ips;
    cert.PermittedEmailAddresses = allow.emails;
    cert.PermittedURIDomains = allow.uris;
    cert.ExcludedDNSDomains = deny.dns;
    cert.ExcludedIPRanges = deny.ips;
    cert.ExcludedEmailAddresses = deny.emails;
    cert.ExcludedURIDomains = deny.uris;
    cert.PermittedDNSDomainsCritical = ext.Critical;
    return unhandled;
}

// Gathers the URIs from all distribution points into one flat list, in order, so which point a URI
// came from is not kept. The name sits two tags deep: [0] for the point's name and, inside it, [0]
// for its full form.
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
        // A point may carry no name at all, for instance only an issuer; it adds nothing and is no
        // error.
        if (!present) continue;
        DerReader n(dp_name);
        if (!n.read(tag::context_constructed(0), full_name))
            return fail("x509: invalid CRL distribution point");
        DerReader names(full_name);
        // Takes the run of URIs at the front of the names and stops at the first name of another
        // kind.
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
    // The key identifier is optional, as an authority may be named by issuer and serial instead;
    // AuthorityKeyId is then left as it was.
    if (r.peek_tag(tag::context(0))) {
        std::string_view id;
        if (!r.read(tag::context(0), id)) return fail("x509: invalid authority key identifier");
        cert.AuthorityKeyId = std::string(id);
    }
    return {};
}

// Maps a usage to its number in the description. The miss is -1 because 0 is taken, by the "any
// usage" identifier.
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
    // Usages are split into those with a number and those kept as identifiers. Order holds within
    // each list but not between them, and a list without members stays nullopt.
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
        // Each arc is a run of bytes with the top bit set up to one with it clear. The last byte
        // must therefore be clear, and a run may not start with 0x80, which is a padding zero: 55
        // 1d 20 passes, 55 80 01 does not.
        bool minimal = !oid.empty() && !(static_cast<uint8_t>(oid.back()) & 0x80);
        for (size_t i = 0, start = 0; minimal && i < oid.size(); ++i) {
            uint8_t b = static_cast<uint8_t>(oid[i]);
            if (i == start && b == 0x80) minimal = false;
            if (!(b & 0x80)) start = i + 1;
        }
        if (!minimal) return fail("x509: invalid certificate policies");
        append(texts, oid_text(oid));
        Oid parsed;
        // An arc too large for an int drops the policy from this list but not from `texts`, so the
        // two lists can differ in length and must not be matched by position.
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
        // The location may be a name of another kind, such as a directory name; the entry is then
        // skipped.
        if (!d.peek_tag(tag::context(6))) continue;
        std::string_view uri;
        if (!d.read(tag::context(6), uri)) return fail("x509: invalid authority info access");
        // Of the access methods only OCSP (ending in 1) and the issuer's certificate (ending in 2)
        // are kept; URIs of others are dropped without error.
        if (oid_equal(method, {1, 3, 6, 1, 5, 5, 7, 48, 1}))
            append(cert.OCSPServer, std::string(uri));
        else if (oid_equal(method, {1, 3, 6, 1, 5, 5, 7, 48, 2}))
            append(cert.IssuingCertificateURL, std::string(uri));
    }
    return {};
}

}  // namespace

// Expects extension identifiers to be unique, as parse_extension_list makes sure, because most
// decoders assign their fields and a second extension would overwrite the first. A certificate
// without extensions succeeds at once.
Status process_extensions(CertificateFields& cert) {
    if (!cert.Extensions) return {};
    for (const Extension& e : *cert.Extensions) {
        bool unhandled = false;
        Status st;
        const Oid& id = e.Id;
        // The standard extensions share the prefix 2.5.29 and differ in the fourth arc, so the
        // length is checked before the arcs are indexed.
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
                    auto r = name_constraints(e, cert);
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
        // Errors come first, since `unhandled` has no meaning for an extension that failed to
        // decode.
        if (!st) return st;
        // A critical extension must not be ignored by whoever relies on the certificate, so it is
        // noted by identifier. A non-critical one leaves no trace here beyond its raw entry in the
        // list.
        if (e.Critical && unhandled) append(cert.UnhandledCriticalExtensions, e.Id);
    }
    return {};
}

}  // namespace certnook::store
