/*
 * Wraps another DNS-01 publisher so that a challenge record is noted in the store before it goes
 * to the provider and struck out only once its removal there succeeds. The list lives in kept_,
 * and Keep() saves the whole of it after a change. RemoveLeftBehind() replaces kept_ outright, so
 * it belongs before the first Present() of an issuance.
 */
#include "acme/kept_challenge_dns.h"

#include <algorithm>

#include "base/strings.h"
#include "log/log.h"

namespace certnook::acme {

Status KeptChallengeDns::RemoveLeftBehind() {
    auto left = store::ReadPublishedRecords(store_, name_);
    if (!left) {
        log::infof("[%s] the record of challenge records left by an earlier issuance cannot be "
                   "read: %s", name_.c_str(), left.error().message.c_str());
        // An unreadable list counts as success, with kept_ unchanged, so it does not hold up the
        // issuance.
        return {};
    }
    if (left->empty()) return {};
    std::vector<store::PublishedRecord> stuck;
    std::vector<std::string> failures;
    for (const auto& r : *left) {
        log::linef("[%s] removing the challenge record %s that an earlier issuance left at the "
                   "DNS provider", name_.c_str(), r.fqdn.c_str());
        if (auto s = inner_.RemoveLeft(dns::TxtRecord{r.fqdn, r.value}); !s) {
            stuck.push_back(r);
            failures.push_back(r.fqdn + ": " + s.error().message);
        }
    }
    // If one of three removals failed, just that one stays listed; if none failed, an empty list
    // is saved.
    kept_ = stuck;
    Keep();
    if (!failures.empty())
        return fail("challenge records left by an earlier issuance cannot be removed: " +
                    join(failures, "; "));
    return {};
}

Status KeptChallengeDns::Present(const dns::TxtRecord& record) {
    store::PublishedRecord kept{record.fqdn, record.value};
    // A record that stayed listed after a failed removal is not entered twice.
    if (std::find(kept_.begin(), kept_.end(), kept) == kept_.end()) {
        kept_.push_back(kept);
        Keep();
    }
    Status s = inner_.Present(record);
    // A failed publish may still have left the record there: it stays named until removed.
    if (s) {
        ++outstanding_;
        ++published_;
    }
    return s;
}

Status KeptChallengeDns::CleanUp(const dns::TxtRecord& record) {
    Status s = inner_.CleanUp(record);
    if (!s) return s;
    --outstanding_;
    std::erase(kept_, store::PublishedRecord{record.fqdn, record.value});
    Keep();
    return s;
}

void KeptChallengeDns::Keep() {
    // The record helps find leftovers; the issuance goes on without it.
    if (auto s = store::KeepPublishedRecords(store_, name_, kept_); !s)
        log::infof("[%s] the challenge records are not noted in the store: %s", name_.c_str(),
                   s.error().message.c_str());
}

}  // namespace certnook::acme
