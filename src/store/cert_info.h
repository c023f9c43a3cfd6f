#pragma once
// info.json: {"Cert":{domain, certUrl, certStableUrl},"Info":<certificate description>}, and
// reading it back for the renewal check, which needs only the validity.
#include <chrono>
#include <optional>
#include <string>

#include "base/result.h"
#include "config/app_config.h"
#include "x509/cert_time.h"
#include "store/issued_cert.h"

namespace certnook::store {

// The whole info.json text for an issued certificate and its description.
std::string info_json(const IssuedCert& cert, std::string_view description);

struct CertInfoCert {
    std::string domain, certUrl, certStableUrl;
};

struct CertInfoDetails {
    // The zero time (year 1) when unknown, so a missing description counts as expired.
    std::chrono::sys_seconds NotAfter = x509::kZeroTime;
    // The zero time when absent or not a time: only the renewal window's size depends on it,
    // so a bad one leaves the certificate's end readable.
    std::chrono::sys_seconds NotBefore = x509::kZeroTime;
};

struct CertInfo {
    CertInfoCert Cert;
    CertInfoDetails Info;
};

// Reads and decodes an entry's info.json. Never fails: an unreadable file logs
// "Failed to read cert info file, Domain: <Name>" and continues with empty content; content
// that does not decode logs "Failed to parse cert info file, Domain: <Name>". What could not be
// decoded keeps its zero value.
CertInfo ParseCertInfo(const std::string& info_file, const config::Domain& domain);
// The same for a text already read (nullopt: it could not be read).
CertInfo ParseCertInfoText(const std::optional<std::string>& content,
                           const config::Domain& domain);

// What a save checks before it touches the entry: the chain's first PEM block parses as a
// certificate. The info.json text for it, or "Failed to decode PEM block" /
// "Failed to parse certificate: %v".
Result<std::string> info_for_save(const IssuedCert& cert);

// Decoding alone; false when the content is not a description this store could have written.
bool decode_cert_info(std::string_view content, CertInfo& out);

}  // namespace certnook::store
