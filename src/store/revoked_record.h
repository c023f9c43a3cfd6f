#pragma once
// <entry>/revoked.json: the certificate `certnook revoke` revoked, kept beside the entry's
// files through the save that replaces that certificate and dropped by the save after it, so
// an operator sees what was revoked and when next to its successor. Never served.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "store/cert_store.h"

namespace certnook::store {

inline constexpr const char* kRevokedRecordFile = "revoked.json";

struct RevokedRecord {
    std::string serial;  // lower-case hexadecimal
    std::chrono::sys_seconds not_after{};
    std::string reason;  // the RFC 5280 name
    int reason_code = 0;
    std::chrono::sys_seconds revoked_at{};
    bool operator==(const RevokedRecord&) const = default;
};

// nullopt when there is none; an error when it cannot be read or was not written here.
Result<std::optional<RevokedRecord>> ReadRevokedRecord(const std::string& entry_dir);

// Replaces the record at once, as the other store files are replaced.
Status WriteRevokedRecord(const std::string& entry_dir, const RevokedRecord& record);

// What a save does with the record once the certificate whose serial is `replaced_serial`
// (empty: none, or unreadable) has been replaced: kept when it describes that certificate,
// removed otherwise (it described one replaced by an earlier save).
// The same through the store, whichever kind it is.
Result<std::optional<RevokedRecord>> ReadRevokedRecord(const CertStore& store,
                                                       const std::string& name);
Status WriteRevokedRecord(const CertStore& store, const std::string& name,
                          const RevokedRecord& record);

// Whether a save that replaced the certificate `replaced_serial` keeps the record whose text is
// `record_text` (see SettleRevokedRecord).
bool RevokedRecordKept(const std::optional<std::string>& record_text,
                       const std::string& replaced_serial);

void SettleRevokedRecord(const std::string& entry_dir, const std::string& replaced_serial);

// The record when it describes the certificate first in `chain_pem` (the one stored now): after
// the save that replaces the revoked certificate it stays beside its successor, and no longer
// applies. nullopt also when the chain's serial cannot be read.
std::optional<RevokedRecord> RevocationOf(const std::optional<RevokedRecord>& record,
                                          std::string_view chain_pem);

// The same read from the store (revoked.json, then the chain): nullopt when the certificate
// stored now is not known to be revoked.
std::optional<RevokedRecord> CurrentRevocation(const CertStore& store, const std::string& name);

}  // namespace certnook::store
