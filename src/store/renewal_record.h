#pragma once
// Each entry's kept answer from the CA's renewal information: <entry>/renewal.json, holding the
// window the CA suggested for the entry's current certificate, the time drawn inside it and when
// to ask again. Kept so that a restart neither draws a new time nor asks the CA at once. It is
// not one of the files the cert route serves.
#include <chrono>
#include <optional>
#include <string>

#include "base/result.h"
#include "store/cert_store.h"

namespace certnook::store {

inline constexpr const char* kRenewalRecordFile = "renewal.json";

struct RenewalRecord {
    std::string cert_id;                        // the CA's name for the certificate
    std::chrono::sys_seconds cert_not_after{};  // the stored certificate the window is for
    std::chrono::sys_seconds window_start{}, window_end{};
    std::chrono::sys_seconds renew_at{};  // drawn inside the window
    std::chrono::sys_seconds ask_again_at{};
    std::string explanation_url;  // empty when the CA gave none
    bool operator==(const RenewalRecord&) const = default;
};

// The kept record; nullopt when there is none. Fails when the file cannot be read or is not a
// record this store could have written.
Result<std::optional<RenewalRecord>> ReadRenewalRecord(const std::string& entry_dir);

// Replaces the record at once, as the other store files are replaced. Fails, writing nothing,
// for a time outside the years the file can hold.
Status WriteRenewalRecord(const std::string& entry_dir, const RenewalRecord& record);

// The same through the store, whichever kind it is (the entry must exist to be written).
Result<std::optional<RenewalRecord>> ReadRenewalRecord(const CertStore& store,
                                                       const std::string& name);
Status WriteRenewalRecord(const CertStore& store, const std::string& name,
                          const RenewalRecord& record);

}  // namespace certnook::store
