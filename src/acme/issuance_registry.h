#pragma once
// Single-flight issuance: at most one issuance per entry name runs at a time. A caller that
// finds one running for the same entry waits for it and shares its outcome instead of starting
// a second order (the refresh route and the renewal loop both come through here).
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include "base/result.h"
#include "config/app_config.h"

namespace certnook::acme {

class IssuanceRegistry {
  public:
    using IssueFn = std::function<Status(const config::Domain&)>;

    explicit IssuanceRegistry(IssueFn issue);
    IssuanceRegistry(const IssuanceRegistry&) = delete;
    IssuanceRegistry& operator=(const IssuanceRegistry&) = delete;

    // Issues `domain` now, or joins the issuance already under way for the same Name, hosts
    // and profile. One under way for the same Name with other hosts or profile (the entry
    // changed in a reload meanwhile) is not joined: the call waits for it to end, then issues
    // its own, since its outcome says nothing of the names now configured; two issuances of
    // one Name never run at once (the store and the claims are per name). `admit`, when given,
    // is asked (under the registry's lock, so no issuance of the name can start or end
    // meanwhile) before a new issuance starts, not before joining one; its failure is
    // returned as it is. `on_join`, when given, is called (outside the lock) when the call
    // joins an issuance already under way instead of starting one.
    Status Issue(const config::Domain& domain, const std::function<Status()>& admit = nullptr,
                 const std::function<void()>& on_join = nullptr);

    // Whether an issuance for `name` is under way, and how many callers wait on it (the one
    // running it included, those waiting to start their own after it not); for tests and
    // diagnostics.
    bool Running(const std::string& name) const;
    int Callers(const std::string& name) const;
    // Callers waiting for the issuance of `name` under way to end before they start their own.
    int Queued(const std::string& name) const;

  private:
    IssueFn issue_;
    mutable std::mutex mu_;
    std::condition_variable ended_;
    struct Flight {
        unsigned long long id = 0;  // tells a later issuance of the name from this one
        config::TextList hosts;
        std::string profile;
        std::shared_future<Status> outcome;
        int callers = 0;
        int queued = 0;
    };
    std::map<std::string, Flight> running_;
    unsigned long long flights_ = 0;
};

}  // namespace certnook::acme
