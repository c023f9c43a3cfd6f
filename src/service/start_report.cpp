#include "service/start_report.h"

#include "base/strings.h"
#include "log/log.h"
#include "platform/io.h"
#include "service/renewal_due.h"
#include "service/renewal_info_tracker.h"
#include "store/cert_info.h"
#include "store/renewal_record.h"
#include "x509/cert_time.h"

namespace certnook::service {

void ReportDueEntries(const std::optional<std::vector<config::Domain>>& domains,
                      const store::CertStore& store,
                      std::chrono::system_clock::time_point first_pass) {
    if (!domains) return;
    auto at = platform::local_time(
        std::chrono::duration_cast<std::chrono::seconds>(first_pass.time_since_epoch()).count());
    const std::string when = strprintf("%02d:%02d:%02d", at.hour, at.minute, at.second);
    // Due at the pass, not now: that is when it is decided.
    const SysNanos pass_time = std::chrono::time_point_cast<std::chrono::nanoseconds>(first_pass);
    for (const config::Domain& domain : *domains) {
        auto files = store.Read(domain.Name);
        if (!files) {
            log::linef(
                "entry %s has no certificate yet: the first renewal pass at %s issues it "
                "(`certnook apply %s` issues it now)",
                domain.Name.c_str(), when.c_str(), domain.Name.c_str());
            continue;
        }
        store::CertInfo info;
        store::decode_cert_info(files->info, info);  // undecodable: the zero time, due
        // The time drawn in the CA's window decides where one is kept for this certificate (an
        // unreadable record is the loop's to report).
        auto kept = store::ReadRenewalRecord(store, domain.Name);
        const DueTime due =
            entry_due(domain.Name, info.Info,
                      kept ? kept_renewal_time(*kept, info.Info) : std::nullopt, pass_time);
        if (!due.due) continue;
        const std::string why =
            due.reason == DueReason::kCaWindow
                ? " (the CA suggested renewing at " + x509::rfc3339_utc(x509::Instant{due.at, 0}) +
                      ")"
                : "";
        log::linef("entry %s is valid until %s: the first renewal pass at %s renews it%s",
                   domain.Name.c_str(),
                   x509::rfc3339_utc(x509::Instant{info.Info.NotAfter, 0}).c_str(), when.c_str(),
                   why.c_str());
    }
}

}  // namespace certnook::service
