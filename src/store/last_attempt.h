#pragma once
// Each entry's last issuance attempt and how it ended: <entry>/last-attempt.json, written after
// every issuance by the service and by `apply`, so that `certnook list` can tell without the
// service whether last night's renewal worked, and show a rate-limit hold the service keeps in
// memory. It is not one of the files the cert route serves.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/result.h"
#include "store/cert_store.h"

namespace certnook::store {

inline constexpr const char* kLastAttemptFile = "last-attempt.json";
// Longer failure texts are cut: the record is for a glance, the log has the rest.
inline constexpr size_t kLastAttemptErrorMax = 4096;

struct LastAttempt {
    std::chrono::sys_seconds at{};
    bool ok = false;
    std::string error;  // the failure's text; empty after a success
    // When the CA answered rateLimited: the time its hold lifts.
    std::optional<std::chrono::sys_seconds> held_until;
    bool operator==(const LastAttempt&) const = default;
};

// The kept record; nullopt when there is none. Fails when the file cannot be read or is not a
// record this store could have written.
Result<std::optional<LastAttempt>> ReadLastAttempt(const std::string& entry_dir);
Result<std::optional<LastAttempt>> ReadLastAttempt(const CertStore& store,
                                                   const std::string& name);

// Replaces the entry's record whole, as the other store files are replaced, under the entry's
// reader locks (this process's and the lock file), so a save's clean-up never takes its
// temporary file. Writes only into an entry folder that exists: a failed first issuance
// leaves the store as it was. The error text is kept as a log excerpt of at most
// kLastAttemptErrorMax bytes. Fails, writing nothing, for a name outside the store or a time
// outside the years the file can hold.
Status RecordLastAttempt(const CertStore& store, const std::string& name,
                         const LastAttempt& attempt);

}  // namespace certnook::store
