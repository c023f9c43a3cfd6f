/*
 * Works out what can be said about one configured entry from its stored files. ReadStoredEntry
 * gathers the facts: certificate_state sorts the certificate's files into a state, then the
 * renewal record and the last attempt are added. entry_status turns those facts and a given time
 * into the next renewal and its reason without touching the store. A rate-limit hold is applied
 * last there, so it can override what the state or the due rule chose.
 */
#include "service/entry_status.h"

#include "service/renewal_info_tracker.h"
#include "store/entry_checks.h"
#include "store/entry_files.h"
#include "x509/cert_time.h"

namespace certnook::service {
namespace {

using std::chrono::sys_seconds;

NextReason reason_of(DueReason reason) {
    switch (reason) {
        case DueReason::kCaWindow:
            return NextReason::kCaWindow;
        case DueReason::kLastMoment:
            return NextReason::kLastMoment;
        case DueReason::kLifetime:
            break;
    }
    return NextReason::kLifetime;
}

NextReason reason_of(StoredState state) {
    switch (state) {
        case StoredState::kIncomplete:
            return NextReason::kIncomplete;
        case StoredState::kUnreadable:
            return NextReason::kUnreadable;
        // kValid is listed only to complete the switch: entry_status takes the reason for a valid
        // entry from the due rule instead.
        case StoredState::kNoCertificate:
        case StoredState::kValid:
            break;
    }
    return NextReason::kNoCertificate;
}

StoredEntry certificate_state(const store::CertStore& store, const config::Domain& domain) {
    StoredEntry out;
    std::string missing;
    size_t present = 0;
    for (const char* file : store::kEntryFiles) {
        if (store.HasFile(domain.Name, file)) {
            ++present;
            continue;
        }
        missing += (missing.empty() ? "" : ", ") + std::string(file);
    }
    // No file at all is a plain lack of a certificate; some but not all is incomplete, with the
    // absent names joined by commas in `problem`.
    if (present == 0) return out;  // kNoCertificate
    if (!missing.empty()) {
        out.state = StoredState::kIncomplete;
        out.problem = missing + " missing";
        return out;
    }
    // Set ahead of the checks, so each early return below leaves kUnreadable with its own problem
    // text. Only an entry that passes them all becomes kValid.
    out.state = StoredState::kUnreadable;
    auto files = store.Read(domain.Name);
    if (!files) {
        out.problem = store::fault_text(files.error());
        return out;
    }
    store::CertInfo info;
    if (!store::decode_cert_info(files->info, info)) {
        out.problem = "info.json cannot be decoded";
        return out;
    }
    // A zero time counts as absent, so a file that decodes but lacks the end is not taken for a
    // certificate with a real date.
    if (info.Info.NotAfter == x509::kZeroTime) {
        out.problem = "info.json gives no NotAfter";
        return out;
    }
    out.state = StoredState::kValid;
    out.validity = info.Info;
    // Until a new certificate is saved, revoked.json describes the one served.
    if (auto record = store::ReadRevokedRecord(store, domain.Name); record)
        out.revoked = store::RevocationOf(*record, files->fullchain);
    return out;
}

}  // namespace

EntryStatus entry_status(const config::Domain& domain, const StoredEntry& stored, SysNanos now) {
    EntryStatus s;
    s.name = domain.Name;
    s.hosts = domain.Host.value_or(std::vector<std::string>{});
    s.state = stored.state;
    s.problem = stored.problem;
    s.last = stored.last;
    s.last_problem = stored.last_problem;
    const sys_seconds now_s = std::chrono::floor<std::chrono::seconds>(now);
    if (stored.state == StoredState::kValid) {
        const store::CertInfoDetails& validity = stored.validity;
        s.not_after = validity.NotAfter;
        // floor rounds towards the past: 36 hours left gives 1, and 12 hours after the end gives
        // -1, where a truncating cast would give 0 and hide the expiry.
        s.days_left = std::chrono::floor<std::chrono::days>(validity.NotAfter - now_s).count();
        const DueTime due =
            entry_due(domain.Name, validity, kept_renewal_time(stored.renewal, validity), now);
        s.due = due.due;
        s.next = due.at;
        // A revoked certificate is renewed by the usual rule (revoke --no-renew leaves it to
        // that), but is named as what it is.
        s.revoked = stored.revoked;
        s.reason = s.revoked ? NextReason::kRevoked : reason_of(due.reason);
    } else {
        // Issued at the next look, as the renewal loop does with such entries.
        s.due = true;
        s.next = now_s;
        s.reason = reason_of(stored.state);
    }
    if (stored.last && stored.last->held_until && SysNanos(*stored.last->held_until) > now) {
        s.held_until = stored.last->held_until;
        // The hold changes the plan only when it delays the renewal. An entry due now, or due in 1
        // hour with a hold of 3, waits for the hold's end; one due in 3 hours with a hold of 1
        // keeps its time and reason, though held_until is still shown. A revoked entry loses the
        // reason kRevoked here but keeps `revoked`.
        if (s.due || *s.held_until > s.next) {
            s.due = false;
            s.next = *s.held_until;
            s.reason = NextReason::kRateLimitHold;
        }
    }
    return s;
}

StoredEntry ReadStoredEntry(const store::CertStore& store, const config::Domain& domain) {
    StoredEntry out = certificate_state(store, domain);
    // An unreadable renewal.json is ignored, as the renewal loop ignores it: the rule decides.
    if (auto renewal = store::ReadRenewalRecord(store, domain.Name))
        out.renewal = std::move(*renewal);
    // The result wraps an optional: an entry with no recorded attempt leaves both `last` and
    // last_problem empty, and only a failed read fills last_problem.
    if (auto last = store::ReadLastAttempt(store, domain.Name))
        out.last = std::move(*last);
    else
        out.last_problem = last.error().message;
    return out;
}

const char* reason_word(NextReason reason) {
    switch (reason) {
        case NextReason::kNoCertificate:
            return "no-certificate";
        case NextReason::kIncomplete:
            return "incomplete";
        case NextReason::kUnreadable:
            return "unreadable";
        case NextReason::kLifetime:
            return "lifetime";
        case NextReason::kCaWindow:
            return "ca-window";
        case NextReason::kLastMoment:
            return "last-moment";
        case NextReason::kRateLimitHold:
            return "rate-limit-hold";
        case NextReason::kRevoked:
            return "revoked";
    }
    // Reached only by a value outside the enumeration. With no default label above, a compiler can
    // warn when a new reason lacks its word.
    return "?";
}

}  // namespace certnook::service
