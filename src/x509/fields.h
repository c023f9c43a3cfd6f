#pragma once
// A certificate taken apart into the fields that its description records. Lists whose
// absence matters are optional: nullopt is written as null, an empty list as [].
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "x509/cert_time.h"
#include "x509/der_reader.h"
#include "x509/uri_parts.h"

namespace certnook::x509 {

using TextList = std::optional<std::vector<std::string>>;
using OidList = std::optional<std::vector<Oid>>;

// Lists stay null until their first element: the description tells "absent" from "empty".
template <class T>
void append(std::optional<std::vector<T>>& list, T value) {
    if (!list) list.emplace();
    list->push_back(std::move(value));
}

struct NameAttribute {
    Oid Type;
    std::string Value;
};

struct DistinguishedName {
    TextList Country, Organization, OrganizationalUnit, Locality, Province, StreetAddress,
        PostalCode;
    std::string SerialNumber, CommonName;
    std::optional<std::vector<NameAttribute>> Names;
};

struct Extension {
    Oid Id;
    bool Critical = false;
    std::string Value;
};

struct IpRange {
    std::string IP;    // address text
    std::string Mask;  // mask bytes
};
using IpRangeList = std::optional<std::vector<IpRange>>;

enum class KeyKind { kNone, kRsa, kEcdsa, kEd25519, kDsa };

// Integers here are decimal texts of any length.
struct PublicKeyFields {
    KeyKind kind = KeyKind::kNone;
    std::string N, E;           // RSA
    std::string X, Y;           // ECDSA
    std::string ed25519;        // raw key bytes
    std::string P, Q, G, DsaY;  // DSA
};

struct CertificateFields {
    std::string Raw, RawTBSCertificate, RawSubjectPublicKeyInfo, RawSubject, RawIssuer;
    std::string Signature;
    int SignatureAlgorithm = 0;
    int PublicKeyAlgorithm = 0;
    PublicKeyFields PublicKey;
    int Version = 0;
    std::string SerialNumber;
    DistinguishedName Issuer, Subject;
    Instant NotBefore, NotAfter;
    int KeyUsage = 0;
    std::optional<std::vector<Extension>> Extensions;
    OidList UnhandledCriticalExtensions;
    std::optional<std::vector<int>> ExtKeyUsage;
    OidList UnknownExtKeyUsage;
    bool BasicConstraintsValid = false;
    bool IsCA = false;
    long long MaxPathLen = 0;
    bool MaxPathLenZero = false;
    std::optional<std::string> SubjectKeyId, AuthorityKeyId;
    TextList OCSPServer, IssuingCertificateURL;
    TextList DNSNames, EmailAddresses, IPAddresses;
    std::optional<std::vector<UriParts>> URIs;
    bool PermittedDNSDomainsCritical = false;
    TextList PermittedDNSDomains, ExcludedDNSDomains;
    IpRangeList PermittedIPRanges, ExcludedIPRanges;
    TextList PermittedEmailAddresses, ExcludedEmailAddresses;
    TextList PermittedURIDomains, ExcludedURIDomains;
    TextList CRLDistributionPoints;
    OidList PolicyIdentifiers;
    TextList Policies;
};

// Parses one DER certificate; the error texts start with "x509: ".
Result<CertificateFields> parse_certificate(std::string_view der);

}  // namespace certnook::x509
