/*
 * Keeps the CA's suggested renewal time for each entry and decides when to ask for it again. slot
 * loads the kept record, ask_wanted says whether an ask is due and how it ranks, ask makes it and
 * updates the slot, and renew_at reads the result. A slot combines a record tied to one
 * certificate end, a time before which no ask is made, and a failure count that hands the decision
 * to the lifetime rule. Nothing here locks, so callers must not use the same slot or the map from
 * several threads at once.
 */
#include "service/renewal_info_tracker.h"

#include "log/log.h"
#include <algorithm>
#include "service/renewal_due.h"
#include "x509/cert_time.h"

namespace certnook::service {
namespace {

using std::chrono::sys_seconds;

std::string utc(sys_seconds t) {
    return x509::rfc3339_utc(x509::Instant{t, 0});
}

bool same_window(const store::RenewalRecord& kept, const AriWindow& window) {
    return kept.cert_id == window.cert_id && kept.window_start == window.start &&
           kept.window_end == window.end;
}

}  // namespace

std::optional<sys_seconds> kept_renewal_time(const std::optional<store::RenewalRecord>& record,
                                             const store::CertInfoDetails& validity) {
    // The certificate is recognised by its end time, so once a renewal changes NotAfter the old
    // record stops applying without having to be deleted.
    if (!record || record->cert_not_after != validity.NotAfter) return std::nullopt;
    return record->renew_at;
}

RenewalInfoTracker::Slot& RenewalInfoTracker::slot(const config::Domain& domain,
                                                   const RenewalDeps& deps) {
    // References to unordered_map elements survive rehashing and no slot is erased, which is what
    // lets callers keep them. An unreadable record leaves the slot without one, as if the CA had
    // never been asked, and is not read again.
    auto [it, added] = slots_.try_emplace(domain.Name);
    Slot& slot = it->second;
    if (!added) return slot;
    slot.name = domain.Name;
    auto kept = deps.load_record(domain);
    if (kept)
        slot.record = std::move(*kept);
    else
        log::linef("Ignoring the kept renewal information, Domain: %s: %s", domain.Name.c_str(),
                   kept.error().message.c_str());
    return slot;
}

std::optional<RenewalInfoTracker::AskOrder> RenewalInfoTracker::ask_wanted(
    const Slot& slot, const store::CertInfoDetails& validity, sys_seconds now) {
    // The hold comes first and applies to the entry, not the certificate: after a failed ask even
    // a newly issued certificate waits it out.
    if (now < slot.hold_until) return std::nullopt;
    const bool current = slot.record && slot.record->cert_not_after == validity.NotAfter;
    // Tuples compare by their first member, so any 0 ranks ahead of any 1 whatever the times are.
    if (!current) return AskOrder{0, validity.NotAfter};
    if (now < slot.record->ask_again_at) return std::nullopt;
    return AskOrder{1, slot.record->ask_again_at};
}

std::optional<sys_seconds> RenewalInfoTracker::renew_at(const Slot& slot,
                                                        const store::CertInfoDetails& validity) {
    // One failed ask is enough to set the kept time aside. The record stays in the slot, so a
    // later good answer with the same window restores the same time.
    if (slot.failures > 0) return std::nullopt;
    return kept_renewal_time(slot.record, validity);
}

void RenewalInfoTracker::ask(Slot& entry, const config::Domain& domain,
                             const store::CertInfoDetails& validity, const RenewalDeps& deps) {
    const SysNanos now_ns = deps.now();
    const sys_seconds now = std::chrono::floor<std::chrono::seconds>(now_ns);
    auto answer = deps.renewal_info(domain);
    if (!answer) return ask_failed(entry, answer.error(), now);
    // A window of zero length is refused too. Treating it as a failure gives it the usual back-off
    // and keeps the previous record.
    if (*answer && (*answer)->end <= (*answer)->start)
        return ask_failed(entry, Error{"the suggested window ends before it starts"}, now);
    entry.failures = 0;
    if (!*answer) {
        // Not on offer: the lifetime rule decides; look again now and then.
        entry.record.reset();
        // With no record left to carry ask_again_at, the hold spaces out the asks: 6 hours, the
        // default of ask_again_after.
        entry.hold_until = now + ask_again_after(std::nullopt);
        return;
    }
    const AriWindow& window = **answer;
    store::RenewalRecord next{window.cert_id,
                              validity.NotAfter,
                              window.start,
                              window.end,
                              {},
                              now + ask_again_after(window.retry_after),
                              window.explanation_url};
    // For the same certificate and window the earlier draw is kept. Drawing again would move the
    // time at each ask, and once the window has begun it would return `now` and make the entry due
    // at once.
    if (entry.record && entry.record->cert_not_after == validity.NotAfter &&
        same_window(*entry.record, window)) {
        next.renew_at = entry.record->renew_at;
    } else {
        next.renew_at = draw_renewal_time(window.start, window.end, now, deps.random_fraction());
        log::linef("The CA suggests renewing %s between %s and %s: renewing at %s",
                   domain.Name.c_str(), utc(window.start).c_str(), utc(window.end).c_str(),
                   utc(next.renew_at).c_str());
        // A CA's usual window comes before the lifetime rule's time (Let's Encrypt's at two
        // thirds of the lifetime), so that alone says nothing. One the CA explains, or one that
        // moved earlier for the same certificate, usually means it is about to revoke it.
        const DueTime rule = lifetime_due(domain.Name, validity, now_ns);
        const bool moved_earlier = entry.record && entry.record->cert_id == window.cert_id &&
                                   window.start < entry.record->window_start;
        if (next.renew_at < rule.at && (!window.explanation_url.empty() || moved_earlier))
            log::linef("The CA's window for %s comes before the usual renewal at %s: %s",
                       domain.Name.c_str(), utc(rule.at).c_str(),
                       window.explanation_url.empty() ? "no explanation given"
                                                      : window.explanation_url.c_str());
    }
    // Replaced only here, because the comparisons above need the previous record.
    entry.record = next;
    // A failed save does not undo the answer: the slot already holds it, and this process goes on
    // using it.
    if (auto kept = deps.save_record(domain, next); !kept)
        log::linef("Failed to keep the renewal information, Domain: %s: %s", domain.Name.c_str(),
                   kept.error().message.c_str());
}

void RenewalInfoTracker::ask_failed(Slot& entry, const Error& why, sys_seconds now) {
    // Logged once until an ask succeeds again; meanwhile the lifetime rule decides.
    if (entry.failures == 0)
        log::linef(
            "Failed to get renewal information, Domain: %s: %s (the certificate's "
            "lifetime decides until it works)",
            entry.name.c_str(), why.message.c_str());
    // Counted before the wait is computed, so the first failure gives failed_ask_backoff(1), one
    // hour. A retry time already past becomes 0 and is then raised to the one-minute minimum.
    ++entry.failures;
    // A CA that said when to come back is asked then, within the bounds of a good answer.
    entry.hold_until =
        now + (why.retry_at ? ask_again_after(std::max(std::chrono::floor<std::chrono::seconds>(
                                                           *why.retry_at - now),
                                                       std::chrono::seconds(0)))
                            : failed_ask_backoff(entry.failures));
}

}  // namespace certnook::service
