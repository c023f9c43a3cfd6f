#include "acme/issuance_registry.h"

#include <exception>

namespace certnook::acme {

IssuanceRegistry::IssuanceRegistry(IssueFn issue) : issue_(std::move(issue)) {}

Status IssuanceRegistry::Issue(const config::Domain& domain, const std::function<Status()>& admit,
                               const std::function<void()>& on_join) {
    std::promise<Status> promise;
    {
        std::unique_lock lock(mu_);
        for (auto it = running_.find(domain.Name); it != running_.end();
             it = running_.find(domain.Name)) {
            Flight& flight = it->second;
            if (flight.hosts == domain.Host && flight.profile == domain.Profile) {
                ++flight.callers;
                std::shared_future<Status> joined = flight.outcome;
                lock.unlock();
                if (on_join) on_join();
                return joined.get();
            }
            // Its outcome is for other names: wait for its end, then look again (another
            // caller of these hosts may have started one meanwhile).
            ++flight.queued;
            const unsigned long long waited = flight.id;
            ended_.wait(lock, [&] {
                auto now = running_.find(domain.Name);
                return now == running_.end() || now->second.id != waited;
            });
        }
        if (admit) {
            if (auto admitted = admit(); !admitted) return admitted;
        }
        running_.emplace(domain.Name,
                         Flight{++flights_, domain.Host, domain.Profile, promise.get_future().share(), 1, 0});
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
    ended_.notify_all();
    promise.set_value(outcome);
    return outcome;
}

bool IssuanceRegistry::Running(const std::string& name) const {
    std::lock_guard lock(mu_);
    return running_.count(name) != 0;
}

int IssuanceRegistry::Callers(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = running_.find(name);
    return it == running_.end() ? 0 : it->second.callers;
}

int IssuanceRegistry::Queued(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = running_.find(name);
    return it == running_.end() ? 0 : it->second.queued;
}

}  // namespace certnook::acme
