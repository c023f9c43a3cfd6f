#pragma once
// What the renewal loop needs from the store, the issuer, the CA and the clock; the real ones
// come from store_renewal.h, tests give their own.
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "base/result.h"
#include "config/app_config.h"
#include "service/renewal_due.h"
#include "service/service_status.h"
#include "store/cert_info.h"
#include "store/renewal_record.h"

namespace certnook::service {

class SharedCaLimits;

struct RenewalDeps {
    // ValidExist on the entry directory (logs the missing item).
    std::function<bool(const config::Domain&)> entry_complete;
    // ParseCertInfo's NotBefore and NotAfter (logs a failed read or parse; the zero time where
    // unknown).
    std::function<store::CertInfoDetails(const config::Domain&)> validity;
    // Issue through the single-flight registry shared with the refresh route.
    std::function<Status(const config::Domain&)> issue;
    // The CA's renewal information for the entry's current certificate. Null: the loop has none
    // and follows the lifetime rule; nullopt: the CA offers none; an error: the ask failed.
    std::function<Result<std::optional<AriWindow>>(const config::Domain&)> renewal_info;
    // The entry's kept renewal.json (nullopt: none; an error: unreadable), and replacing it.
    std::function<Result<std::optional<store::RenewalRecord>>(const config::Domain&)> load_record;
    std::function<Status(const config::Domain&, const store::RenewalRecord&)> save_record;
    // When the entry's certificates were issued (issuances.txt), so that the limits model
    // counts a restart's recent issuances; null: none counted.
    std::function<Result<std::vector<std::chrono::sys_seconds>>(const config::Domain&)> issuances;
    // How long one look may spend asking the CA (by `now`); the asks it has no time for wait
    // for the next look, most overdue first, while the kept answers and the rule decide.
    std::chrono::seconds ca_ask_budget = std::chrono::minutes(5);
    std::function<SysNanos()> now = [] {
        return std::chrono::time_point_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now());
    };
    // Why the store takes no writes now (etcd unreachable), or nullopt; while it says why, each
    // tick logs that one line instead of looking. May be null.
    std::function<std::optional<std::string>()> store_waits;
    // Told of each look and each entry's due time, for the metrics and health pages; may be null.
    ServiceStatus* status = nullptr;
    // The process's model of the CA's limits, shared with the refresh route; null: the
    // scheduler keeps one of its own.
    SharedCaLimits* limits = nullptr;
    // Uniform in [0, 1): where in the CA's window a renewal falls.
    std::function<double()> random_fraction = [] {
        thread_local std::mt19937_64 engine{std::random_device{}()};
        return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
    };
};

}  // namespace certnook::service
