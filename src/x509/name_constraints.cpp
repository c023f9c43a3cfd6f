/*
 * Reads the name-constraints extension into the permitted and excluded lists of a certificate
 * record. parse_name_constraints splits the extension into its two optional halves and runs
 * read_subtrees on each, which sorts the entries by tag and checks the form of each supported kind
 * before keeping it. Both halves are collected in local Subtrees and copied to the certificate
 * only after both succeed, so an error leaves the record as it was. Entries of other kinds are not
 * errors: they set a flag shared by both halves, which becomes the return value.
 */
#include "x509/name_constraints.h"

#include <cctype>

#include "base/strings.h"
#include "json/writer.h"
#include "x509/der_reader.h"
#include "x509/text.h"

namespace certnook::x509 {
namespace {

// An e-mail constraint naming one mailbox: a dot-atom or quoted local part, "@", a domain.
bool valid_mailbox(std::string_view in) {
    if (in.empty()) return false;
    std::string local;
    if (in[0] == '"') {
        in.remove_prefix(1);
        // Quoted form: runs to the closing quote, and text that ends before it is refused. An
        // empty quoted part passes, since the dot and emptiness checks below apply only to the
        // unquoted form.
        while (true) {
            if (in.empty()) return false;
            unsigned char c = static_cast<unsigned char>(in[0]);
            in.remove_prefix(1);
            if (c == '"') break;
            if (c == '\\') {
                if (in.empty()) return false;
                unsigned char q = static_cast<unsigned char>(in[0]);
                // A backslash may escape any ASCII character except NUL, line feed and carriage
                // return, so \" puts a quote into the local part without ending it.
                if (q == 11 || q == 12 || (q >= 1 && q <= 9) || (q >= 14 && q <= 127)) {
                    local += static_cast<char>(q);
                    in.remove_prefix(1);
                    continue;
                }
                return false;
            }
            // Unescaped characters exclude NUL, tab, line feed, carriage return and everything
            // above 127. The quote (34) and the backslash (92) were handled above.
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
                // The first character outside the set ends the local part. That is normally the
                // '@', which the check after this branch insists on, so a stray space or a
                // non-ASCII byte is refused there.
                if (kAtext.find(static_cast<char>(c)) == std::string_view::npos) break;
            }
            local += in[0];
            in.remove_prefix(1);
        }
        // Dots are accepted one by one in the loop, so their placement is checked here: ".a", "a."
        // and "a..b" all fail.
        if (local.empty() || local.front() == '.' || local.back() == '.' ||
            local.find("..") != std::string::npos)
            return false;
    }
    if (in.empty() || in[0] != '@') return false;
    return domain_labels_valid(in.substr(1));
}

// Accepts only one-bits followed by zero-bits. The first byte other than 0xff must itself be a run
// of ones from the top, and zeros must follow: ff ff f0 00 passes, while ff 00 ff 00 fails at its
// third byte.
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

// The entries of one half, permitted or excluded. A list stays null if the half has no entry of
// that kind.
struct Subtrees {
    TextList dns, emails, uris;
    IpRangeList ips;
};

// Used for validation only: ".example.com" is checked as "example.com" but stored with its dot.
std::string_view without_leading_dot(std::string_view s) {
    return !s.empty() && s[0] == '.' ? s.substr(1) : s;
}

// Empty input is fine and adds nothing, which is how an absent half passes through. `unhandled` is
// only ever set, never cleared, so one flag can serve both halves.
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
                return fail(strprintf("x509: failed to parse dnsName constraint %s",
                                      json::quote(text).c_str()));
            append(out.dns, text);
        } else if (t == tag::context(7)) {
            if (value.size() != 8 && value.size() != 32)
                return fail(
                    strprintf("x509: IP constraint contained value of length %zu", value.size()));
            size_t half = value.size() / 2;
            std::string_view mask = value.substr(half);
            if (!valid_mask(mask)) return fail("x509: IP constraint contained invalid mask");
            append(out.ips, IpRange{ip_text(value.substr(0, half)), std::string(mask)});
        } else if (t == tag::context(1)) {
            if (!is_ia5(text)) return fail("x509: invalid constraint value: invalid IA5String");
            // With an '@' the constraint names one mailbox; without it, a host or a domain, which
            // may start with a dot.
            bool ok = text.find('@') != std::string::npos
                          ? valid_mailbox(text)
                          : domain_labels_valid(without_leading_dot(text));
            if (!ok)
                return fail(strprintf("x509: failed to parse rfc822Name constraint %s",
                                      json::quote(text).c_str()));
            append(out.emails, text);
        } else if (t == tag::context(6)) {
            if (!is_ia5(text)) return fail("x509: invalid constraint value: invalid IA5String");
            // This check comes before the label check so that an address gets its own error text.
            if (is_ip_text(text))
                return fail(
                    strprintf("x509: failed to parse URI constraint %s: cannot be IP address",
                              json::quote(text).c_str()));
            if (!domain_labels_valid(without_leading_dot(text)))
                return fail(strprintf("x509: failed to parse URI constraint %s",
                                      json::quote(text).c_str()));
            append(out.uris, text);
        } else {
            unhandled = true;
        }
    }
    return {};
}

}  // namespace

Result<bool> parse_name_constraints(const Extension& ext, CertificateFields& cert) {
    DerReader outer(ext.Value);
    std::string_view top, permitted, excluded;
    bool has_permitted = false, has_excluded = false;
    bool ok = outer.read(tag::kSequence, top) && outer.empty();
    DerReader r(top);
    ok = ok && r.read_optional(tag::context_constructed(0), permitted, has_permitted) &&
         r.read_optional(tag::context_constructed(1), excluded, has_excluded) && r.empty();
    if (!ok) return fail("x509: invalid NameConstraints extension");
    // One empty half is accepted as long as the other has content; an extension that constrains
    // nothing is refused.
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
    // Despite its name, the member records the critical flag of the whole extension, whichever
    // kinds of constraint it holds.
    cert.PermittedDNSDomainsCritical = ext.Critical;
    return unhandled;
}

}  // namespace certnook::x509
