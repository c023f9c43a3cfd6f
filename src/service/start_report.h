#pragma once
// At service start, one line per entry that the first renewal pass will issue or renew, with
// the time of that pass: otherwise a fresh service sits silent for an hour.
#include <chrono>
#include <optional>
#include <vector>

#include "config/app_config.h"
#include "store/cert_store.h"

namespace certnook::service {

void ReportDueEntries(const std::optional<std::vector<config::Domain>>& domains,
                      const store::CertStore& store,
                      std::chrono::system_clock::time_point first_pass);

}  // namespace certnook::service
