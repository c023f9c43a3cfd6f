#pragma once
// The metrics page in the Prometheus text format (prometheus-cpp's registry and serializer):
// counts kept for the life of the process (issuances by result, their durations, API requests
// by route and status), and per entry values worked out at each scrape from the store, the
// service status and the rate-limit holds, so entries that leave the configuration leave the
// page.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "clients/client_set.h"
#include "clients/inventory.h"
#include "config/app_config.h"
#include "service/rate_limit_backoff.h"
#include "service/service_status.h"
#include "store/cert_store.h"

namespace certnook::service {

class ServiceMetrics {
  public:
    using Clock = std::chrono::system_clock;

    struct Sources {
        const store::CertStore& store;
        const RateLimitBackoff& backoff;
        ServiceStatus& status;
        // The entries configured now.
        std::function<std::vector<config::Domain>()> domains;
        // The API's clients and who holds which certificate (null: no client gauges), and how
        // long after a renewal's save a client that has not fetched it counts as stale.
        const clients::InventoryRecorder* inventory = nullptr;
        std::function<std::shared_ptr<const clients::ClientSet>()> clients = nullptr;
        std::chrono::seconds stale_after{86400};
    };

    explicit ServiceMetrics(Sources sources);
    ~ServiceMetrics();
    ServiceMetrics(const ServiceMetrics&) = delete;
    ServiceMetrics& operator=(const ServiceMetrics&) = delete;

    // An issuance that reached the CA ended with `outcome` after `took`.
    void IssuanceEnded(const std::string& name, const Status& outcome,
                       std::chrono::duration<double> took, Clock::time_point at);
    // The API answered a request of `client` ("-": unsigned) on `route` with `status`,
    // `failed` for an envelope failure.
    void ApiAnswered(std::string_view route, int status, bool failed,
                     std::string_view client = "-");

    // The whole page at `now`.
    std::string Page(Clock::time_point now) const;

    ServiceStatus& status() const { return sources_.status; }
    const store::CertStore& store() const { return sources_.store; }

  private:
    struct Counts;
    Sources sources_;
    std::unique_ptr<Counts> counts_;
};

// `issue`, timed and counted in `metrics` (wrap it inside the rate-limit hold, so that an
// entry skipped under a hold is not counted as an attempt).
IssueFn MeasuredIssuance(IssueFn issue, ServiceMetrics& metrics,
                         std::function<ServiceMetrics::Clock::time_point()> now =
                             ServiceMetrics::Clock::now);

}  // namespace certnook::service
