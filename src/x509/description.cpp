/*
 * Turns one DER certificate into its JSON text. The bytes are parsed into CertificateFields,
 * OpenSSL then decodes the same bytes as a second check, and the text is written only when both
 * accept. A single json::Writer is passed through the helpers, which append to it directly, so the
 * order of calls is the order of members in the output. Where an optional list is tested here, an
 * unset one becomes null and a set but empty one becomes an empty array.
 */
#include "x509/description.h"

#include <openssl/x509.h>

#include "crypto/encoding.h"
#include "crypto/ossl.h"
#include "json/writer.h"
#include "x509/cert_time.h"

namespace certnook::x509 {
namespace {

using json::Writer;

// Base64 because a JSON string holds text and cannot carry arbitrary octets.
void bytes(Writer& w, std::string_view name, const std::string& value) {
    w.key(name).string(crypto::base64_encode(value));
}

// Null keeps an absent identifier apart from one that is present but has no bytes.
void optional_bytes(Writer& w, std::string_view name, const std::optional<std::string>& value) {
    w.key(name);
    if (value)
        w.string(crypto::base64_encode(*value));
    else
        w.null();
}

// Writes no key, so it serves both as a member's value, after the caller's key, and as an element
// of an outer array.
void oid(Writer& w, const Oid& arcs) {
    w.begin_array();
    for (int arc : arcs) w.integer(arc);
    w.end_array();
}

void oid_list(Writer& w, std::string_view name, const OidList& list) {
    w.key(name);
    if (!list) {
        w.null();
        return;
    }
    w.begin_array();
    for (const auto& o : *list) oid(w, o);
    w.end_array();
}

void text_list(Writer& w, std::string_view name, const TextList& list) {
    w.key(name).string_list(list);
}

void name_object(Writer& w, std::string_view key, const DistinguishedName& n) {
    w.key(key).begin_object();
    text_list(w, "Country", n.Country);
    text_list(w, "Organization", n.Organization);
    text_list(w, "OrganizationalUnit", n.OrganizationalUnit);
    text_list(w, "Locality", n.Locality);
    text_list(w, "Province", n.Province);
    text_list(w, "StreetAddress", n.StreetAddress);
    text_list(w, "PostalCode", n.PostalCode);
    w.member("SerialNumber", n.SerialNumber);
    w.member("CommonName", n.CommonName);
    w.key("Names");
    if (!n.Names) {
        w.null();
    } else {
        w.begin_array();
        for (const auto& a : *n.Names) {
            w.begin_object().key("Type");
            oid(w, a.Type);
            w.member("Value", a.Value).end_object();
        }
        w.end_array();
    }
    // Null whatever the name holds; the member is still written because clients parse a fixed set
    // of members.
    w.key("ExtraNames").null();
    w.end_object();
}

// The shape of the value depends on the key kind: an object of numbers, a base64 string for
// Ed25519, or null for kNone. The key is written before the switch, so each case must write
// exactly one value; a new kind without a case would leave a key with no value and break the JSON.
void public_key(Writer& w, const PublicKeyFields& k) {
    w.key("PublicKey");
    switch (k.kind) {
        case KeyKind::kRsa:
            w.begin_object().key("N").raw_number(k.N).key("E").raw_number(k.E).end_object();
            return;
        case KeyKind::kEcdsa:
            // Curve is written as an empty object, so the output does not name the curve; only the
            // point's coordinates follow.
            w.begin_object().key("Curve").begin_object().end_object();
            w.key("X").raw_number(k.X).key("Y").raw_number(k.Y).end_object();
            return;
        case KeyKind::kEd25519:
            w.string(crypto::base64_encode(k.ed25519));
            return;
        case KeyKind::kDsa:
            w.begin_object().key("P").raw_number(k.P).key("Q").raw_number(k.Q);
            // The DSA public value has a field of its own, apart from the ECDSA coordinate,
            // although both appear under the member name Y.
            w.key("G").raw_number(k.G).key("Y").raw_number(k.DsaY).end_object();
            return;
        case KeyKind::kNone:
            w.null();
            return;
    }
}

void ip_ranges(Writer& w, std::string_view name, const IpRangeList& list) {
    w.key(name);
    if (!list) {
        w.null();
        return;
    }
    w.begin_array();
    for (const auto& r : *list) {
        w.begin_object().member("IP", r.IP);
        bytes(w, "Mask", r.Mask);
        w.end_object();
    }
    w.end_array();
}

void uris(Writer& w, const std::optional<std::vector<UriParts>>& list) {
    w.key("URIs");
    if (!list) {
        w.null();
        return;
    }
    w.begin_array();
    for (const auto& u : *list) {
        w.begin_object().member("Scheme", u.Scheme).member("Opaque", u.Opaque).key("User");
        // Only the presence of user information is shown: an empty object when the URI has some,
        // null when not. The user name itself is not written.
        if (u.HasUser)
            w.begin_object().end_object();
        else
            w.null();
        w.member("Host", u.Host).member("Path", u.Path).member("RawPath", u.RawPath);
        w.key("OmitHost").boolean(u.OmitHost).key("ForceQuery").boolean(u.ForceQuery);
        w.member("RawQuery", u.RawQuery).member("Fragment", u.Fragment);
        w.member("RawFragment", u.RawFragment).end_object();
    }
    w.end_array();
}

}  // namespace

// Does no checking of its own and cannot report an error, so the fields have to be valid before
// the call. Reordering the calls below changes the external format.
std::string describe_fields(const CertificateFields& c) {
    Writer w;
    w.begin_object();
    bytes(w, "Raw", c.Raw);
    bytes(w, "RawTBSCertificate", c.RawTBSCertificate);
    bytes(w, "RawSubjectPublicKeyInfo", c.RawSubjectPublicKeyInfo);
    bytes(w, "RawSubject", c.RawSubject);
    bytes(w, "RawIssuer", c.RawIssuer);
    bytes(w, "Signature", c.Signature);
    w.key("SignatureAlgorithm").integer(c.SignatureAlgorithm);
    w.key("PublicKeyAlgorithm").integer(c.PublicKeyAlgorithm);
    public_key(w, c.PublicKey);
    w.key("Version").integer(c.Version);
    // Passed as a raw number because X.509 serial numbers may take 20 octets, far more than a
    // 64-bit integer holds.
    w.key("SerialNumber").raw_number(c.SerialNumber);
    name_object(w, "Issuer", c.Issuer);
    name_object(w, "Subject", c.Subject);
    // rfc3339_utc takes only instants from year 0 to the end of year 9999, so both dates must
    // already lie in that range.
    w.member("NotBefore", rfc3339_utc(c.NotBefore));
    w.member("NotAfter", rfc3339_utc(c.NotAfter));
    w.key("KeyUsage").integer(c.KeyUsage);
    w.key("Extensions");
    if (!c.Extensions) {
        w.null();
    } else {
        w.begin_array();
        for (const auto& e : *c.Extensions) {
            w.begin_object().key("Id");
            oid(w, e.Id);
            w.key("Critical").boolean(e.Critical);
            bytes(w, "Value", e.Value);
            w.end_object();
        }
        w.end_array();
    }
    w.key("ExtraExtensions").null();
    oid_list(w, "UnhandledCriticalExtensions", c.UnhandledCriticalExtensions);
    // These codes come from ext_key_usage_code; usages outside its table appear as arcs in
    // UnknownExtKeyUsage, so a reader needs both members to see the full set.
    w.key("ExtKeyUsage");
    if (!c.ExtKeyUsage) {
        w.null();
    } else {
        w.begin_array();
        for (int code : *c.ExtKeyUsage) w.integer(code);
        w.end_array();
    }
    oid_list(w, "UnknownExtKeyUsage", c.UnknownExtKeyUsage);
    w.key("BasicConstraintsValid").boolean(c.BasicConstraintsValid);
    w.key("IsCA").boolean(c.IsCA);
    // When basic constraints are present, -1 here means that no path length was given, while an
    // explicit zero gives 0 and sets MaxPathLenZero.
    w.key("MaxPathLen").integer(c.MaxPathLen);
    w.key("MaxPathLenZero").boolean(c.MaxPathLenZero);
    optional_bytes(w, "SubjectKeyId", c.SubjectKeyId);
    optional_bytes(w, "AuthorityKeyId", c.AuthorityKeyId);
    text_list(w, "OCSPServer", c.OCSPServer);
    text_list(w, "IssuingCertificateURL", c.IssuingCertificateURL);
    text_list(w, "DNSNames", c.DNSNames);
    text_list(w, "EmailAddresses", c.EmailAddresses);
    text_list(w, "IPAddresses", c.IPAddresses);
    uris(w, c.URIs);
    w.key("PermittedDNSDomainsCritical").boolean(c.PermittedDNSDomainsCritical);
    text_list(w, "PermittedDNSDomains", c.PermittedDNSDomains);
    text_list(w, "ExcludedDNSDomains", c.ExcludedDNSDomains);
    ip_ranges(w, "PermittedIPRanges", c.PermittedIPRanges);
    ip_ranges(w, "ExcludedIPRanges", c.ExcludedIPRanges);
    text_list(w, "PermittedEmailAddresses", c.PermittedEmailAddresses);
    text_list(w, "ExcludedEmailAddresses", c.ExcludedEmailAddresses);
    text_list(w, "PermittedURIDomains", c.PermittedURIDomains);
    text_list(w, "ExcludedURIDomains", c.ExcludedURIDomains);
    text_list(w, "CRLDistributionPoints", c.CRLDistributionPoints);
    oid_list(w, "PolicyIdentifiers", c.PolicyIdentifiers);
    text_list(w, "Policies", c.Policies);
    w.end_object();
    return w.take();
}

namespace {

// The field walk keeps every value in the exact form info.json needs; OpenSSL must accept the
// same bytes as a certificate too, so nothing it would refuse is ever stored.
Status openssl_accepts(std::string_view der) {
    // d2i_X509 moves this pointer past what it decoded, so it has to be a copy of the start that
    // can be compared afterwards.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    crypto::X509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!x509) return fail("x509: " + crypto::openssl_error("malformed certificate"));
    // A successful decode says nothing about bytes after the certificate; p stops short of the end
    // when there are some.
    if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
        return fail("x509: trailing data");
    return {};
}

}  // namespace

// The field parser runs first, so its error is the one reported when both would refuse the input,
// and OpenSSL sees only bytes that have already parsed.
Result<std::string> describe_certificate(std::string_view der) {
    auto cert = parse_certificate(der);
    if (!cert) return std::unexpected(cert.error());
    if (auto accepted = openssl_accepts(der); !accepted) return std::unexpected(accepted.error());
    return describe_fields(*cert);
}

}  // namespace certnook::x509
