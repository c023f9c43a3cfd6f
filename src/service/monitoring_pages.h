#pragma once
// The pages of the metrics listener (CERTNOOK_METRICS_ADDR): GET /metrics and GET /healthz.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "http/answers.h"
#include "http/http_settings.h"
#include "http/server.h"
#include "service/service_metrics.h"
#include "service/service_status.h"

namespace certnook::service {

inline constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

// 200 "ok" while the renewal loop is not stalled and the store is readable, else 503 with the
// reason in one line (the store's first: it is what the pages and the API serve from).
http::Answer HealthAnswer(const ServiceStatus& status, const store::CertStore& store,
                          ServiceStatus::Clock::time_point now);

std::vector<http::Page> MonitoringPages(
    const ServiceMetrics& metrics,
    std::function<ServiceStatus::Clock::time_point()> now = ServiceStatus::Clock::now);

// The pages on a listener of their own at `address` (CERTNOOK_METRICS_ADDR), with the API's
// limits from `limits` but not its allow list; null without an address. Fails when it cannot
// listen there.
Result<std::unique_ptr<http::PageServer>> StartMonitoring(
    const ServiceMetrics& metrics, http::HttpSettings limits,
    const std::optional<http::ListenAddress>& address);

}  // namespace certnook::service
