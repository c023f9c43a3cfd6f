/*
 * Builds the metrics and health pages and serves them on a listener of their own. StartMonitoring
 * passes the list from MonitoringPages to a page server, and the /healthz handler leaves its
 * verdict to HealthAnswer. The handlers keep a reference to the metrics, so that object must
 * outlive the server.
 */
#include "service/monitoring_pages.h"

#include "base/strings.h"
#include "log/log.h"
#include "platform/fs.h"

namespace certnook::service {

http::Answer HealthAnswer(const ServiceStatus& status, const store::CertStore& store,
                          ServiceStatus::Clock::time_point now) {
    std::optional<std::string> reason = store.Unreadable();
    // The loop is asked only when the store gave no reason, so the body names one cause even if
    // both apply.
    if (!reason) reason = status.LoopStall(now);
    if (!reason) return http::Answer{200, "text/plain; charset=utf-8", "ok\n", {}};
    return http::Answer{503, "text/plain; charset=utf-8", *reason + "\n", {}};
}

std::vector<http::Page> MonitoringPages(const ServiceMetrics& metrics,
                                        std::function<ServiceStatus::Clock::time_point()> now) {
    // `now` is called inside each handler, so a page is judged by the time it is asked for, not by
    // when this list was built.
    return {
        {"/metrics",
         [&metrics, now] { return http::Answer{200, kMetricsType, metrics.Page(now()), {}}; }},
        {"/healthz",
         [&metrics, now] {
             return HealthAnswer(metrics.status(), metrics.store(), now());
         }},
    };
}

Result<std::unique_ptr<http::PageServer>> StartMonitoring(
    const ServiceMetrics& metrics, http::HttpSettings limits,
    const std::optional<http::ListenAddress>& address) {
    // No address means no listener: a null pointer that counts as success, so callers must test
    // the pointer too.
    if (!address) return std::unique_ptr<http::PageServer>();
    limits.host = address->host;
    limits.port = address->port;
    limits.allow = {};
    auto server = std::make_unique<http::PageServer>(MonitoringPages(metrics), limits);
    if (auto started = server->Start(); !started)
        return fail("The metrics listener: " + started.error().message);
    // A colon in the host marks an IPv6 address, which a URL needs in brackets to keep it apart
    // from the port.
    const bool v6 = limits.host.find(':') != std::string::npos;
    log::linef("Metrics at http://%s%s%s:%d/metrics, health at /healthz", v6 ? "[" : "",
               limits.host.c_str(), v6 ? "]" : "", server->port());
    return server;
}

}  // namespace certnook::service
