#include "service/ca_limits.h"
// Temporary stub (not committed): the real model comes from the ca-limits branch.
namespace certnook::service {
CaLimits::CaLimits(CaLimitSettings settings) : settings_(settings) {}
std::optional<std::chrono::sys_seconds> CaLimits::blocked_until(const PlannedOrder&,
                                                                std::chrono::sys_seconds) const {
    return std::nullopt;
}
void CaLimits::ordered(const PlannedOrder&, std::chrono::sys_seconds) {}
void CaLimits::issued(const PlannedOrder&, std::chrono::sys_seconds) {}
void CaLimits::failed(const PlannedOrder&, std::chrono::sys_seconds) {}
}  // namespace certnook::service
