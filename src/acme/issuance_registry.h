#pragma once
// Single-flight issuance: at most one issuance per entry name runs at a time. A caller that
// finds one running for the same name waits for it and shares its outcome instead of starting
// a second order (the refresh route and the renewal loop both come through here).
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

    // Issues `domain` now, or joins the issuance of the same Name already under way. `admit`,
    // when given, is asked (under the registry's lock, so no issuance of the name can start
    // or end meanwhile) before a new issuance starts, not before joining one; its failure is
    // returned as it is. `on_join`, when given, is called (outside the lock) when the call
    // joins an issuance already under way instead of starting one.
    Status Issue(const config::Domain& domain, const std::function<Status()>& admit = nullptr,
                 const std::function<void()>& on_join = nullptr);

    // Whether an issuance for `name` is under way, and how many callers wait on it (the one
    // running it included); for tests and diagnostics.
    bool Running(const std::string& name) const;
    int Callers(const std::string& name) const;

  private:
    IssueFn issue_;
    mutable std::mutex mu_;
    struct Flight {
        std::shared_future<Status> outcome;
        int callers = 0;
    };
    std::map<std::string, Flight> running_;
};

}  // namespace certnook::acme
