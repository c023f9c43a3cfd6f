#include "acme/issuance_registry.h"

#include <exception>

namespace certnook::acme {

IssuanceRegistry::IssuanceRegistry(IssueFn issue) : issue_(std::move(issue)) {}

Status IssuanceRegistry::Issue(const config::Domain& domain) {
    std::promise<Status> promise;
    {
        std::unique_lock lock(mu_);
        auto it = running_.find(domain.Name);
        if (it != running_.end()) {
            std::shared_future<Status> joined = it->second;
            lock.unlock();
            return joined.get();
        }
        running_.emplace(domain.Name, promise.get_future().share());
    }

    Status outcome;
    try {
        outcome = issue_(domain);
    } catch (const std::exception& e) {
        outcome = fail(e.what());
    } catch (...) {
        outcome = fail("issuance aborted");
    }

    {
        // Leave the map before publishing, so a caller arriving after this point starts a
        // fresh issuance rather than receiving a finished one.
        std::lock_guard lock(mu_);
        running_.erase(domain.Name);
    }
    promise.set_value(outcome);
    return outcome;
}

bool IssuanceRegistry::Running(const std::string& name) const {
    std::lock_guard lock(mu_);
    return running_.count(name) != 0;
}

}  // namespace certnook::acme
